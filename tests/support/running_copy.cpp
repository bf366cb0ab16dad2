// A stand-in for a copy of the program with its window open: a top-level
// window of the program's class, on the desktop it is started on. Closed the
// normal way it ends with status 0.
//   running_copy.exe [EVENT]   sets the named event once the window is up
#include <windows.h>

#include <string>

#include "host/window_request.h"
#include "win32/utf16.h"

namespace {

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring className = toWide(windowClassName);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = className.c_str();
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, className.c_str(), L"Fenro VPN", WS_OVERLAPPEDWINDOW, 0, 0, 440, 780, nullptr,
                                nullptr, windowClass.hInstance, nullptr);
  if (!window) return 2;
  if (argc > 1) {
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
    if (!ready || !SetEvent(ready)) return 3;
    CloseHandle(ready);
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
