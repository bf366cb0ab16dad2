#include "host/running_copy_win32.h"

#include "shell/window.h"

namespace {

// A window of the program's class that belongs to another process, with that
// process's id; nothing when there is none.
HWND anotherCopysWindow(DWORD& process) {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, windowClassName, nullptr));) {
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
