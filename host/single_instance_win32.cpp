#include "host/single_instance_win32.h"

#include <windows.h>

#include "host/running_copy_win32.h"

namespace {

// How long a start waits for a copy that neither shows its window nor ends.
constexpr DWORD waitMs = 10000;

}  // namespace

bool startAsOnlyCopy() {
  return claimOnceFree(waitMs, [](const RunningCopy& copy) {
    HWND window = copy.window();
    if (!window) return false;
    // Asynchronous, so that a copy that is busy never holds this start up.
    if (IsIconic(window)) ShowWindowAsync(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
  });
}
