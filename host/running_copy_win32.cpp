#include "host/running_copy_win32.h"

#include "shell/window.h"

namespace {

// A window of the program's class that belongs to another process.
HWND otherCopysWindow() {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, windowClassName, nullptr));) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId()) return window;
  }
  return nullptr;
}

}  // namespace

bool closeRunningCopies(DWORD timeout) {
  ULONGLONG deadline = GetTickCount64() + timeout;
  while (HWND window = otherCopysWindow()) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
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
