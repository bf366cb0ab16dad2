// A stand-in for a copy of the program with its window open: it claims the
// running copy's place for its user as the program does,
// and shows a top-level window of the program's class on the desktop it is
// started on. Closed the normal way it ends with status 0.
//   running_copy.exe [EVENT [WAY]]   sets the named event once the window is up
// WAY is how it behaves:
//   slow-start  sets the event once it has claimed, and shows its window 3 s later
//   hung        never answers its window's messages, so it never closes
#include <windows.h>

#include <string>

#include "names/program_names.h"
#include "host/running_copy_win32.h"
#include "win32/utf16.h"

namespace {

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool setEvent(const char* name) {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  bool set = event && SetEvent(event);
  if (event) CloseHandle(event);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ready = argc > 1 ? argv[1] : nullptr;
  std::string way = argc > 2 ? argv[2] : "";
  if (!claimRunningCopy()) return 4;
  if (way == "slow-start") {
    if (ready && !setEvent(ready)) return 3;
    ready = nullptr;
    Sleep(3000);
  }
  std::wstring className = toWide(windowClassName);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = className.c_str();
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, className.c_str(), L"Fenro VPN", WS_OVERLAPPEDWINDOW, 0, 0, 440, 780, nullptr,
                                nullptr, windowClass.hInstance, nullptr);
  if (!window) return 2;
  ShowWindow(window, SW_SHOWNOACTIVATE);
  if (ready && !setEvent(ready)) return 3;
  if (way == "hung") Sleep(INFINITE);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
