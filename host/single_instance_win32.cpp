#include "host/single_instance_win32.h"

#include <windows.h>

#include "host/running_copy_win32.h"
#include "shell/tray_win32.h"

namespace {

// How long a start waits for a copy that neither shows its window nor ends.
constexpr DWORD waitMs = 10000;

}  // namespace

bool startAsOnlyCopy(bool showRunningCopy) {
  return claimOnceFree(waitMs, [showRunningCopy](const RunningCopy& copy) {
    if (!showRunningCopy) return copy.found();
    HWND window = copy.window();
    if (window) {
      // Asynchronous, so that a copy that is busy never holds this start up.
      if (IsIconic(window)) ShowWindowAsync(window, SW_RESTORE);
      SetForegroundWindow(window);
      return true;
    }
    // A copy in the notification area opens its window itself; this start,
    // which the user just made, lets it come to the foreground.
    HWND requests = copy.requestWindow();
    if (!requests) return false;
    DWORD processId = 0;
    GetWindowThreadProcessId(requests, &processId);
    AllowSetForegroundWindow(processId);
    PostMessageW(requests, trayOpenMessage, 0, 0);
    return true;
  });
}
