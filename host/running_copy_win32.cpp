#include "host/running_copy_win32.h"

#include "host/window_request.h"
#include "win32/utf16.h"

namespace {

// A window of the program's class that belongs to another process, with that
// process's id; nothing when there is none.
HWND anotherCopysWindow(DWORD& process) {
  static const std::wstring className = toWide(windowClassName);
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, className.c_str(), nullptr));) {
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId()) return window;
  }
  return nullptr;
}

}  // namespace

bool closeRunningCopies(DWORD timeout) {
  ULONGLONG deadline = GetTickCount64() + timeout;
  DWORD id = 0;
  while (HWND window = anotherCopysWindow(id)) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process) return false;
    PostMessageW(window, WM_CLOSE, 0, 0);
    ULONGLONG now = GetTickCount64();
    bool ended = now < deadline && WaitForSingleObject(process, DWORD(deadline - now)) == WAIT_OBJECT_0;
    CloseHandle(process);
    if (!ended) return false;
  }
  return true;
}
