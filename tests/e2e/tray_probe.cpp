// Reports, at once, the program's top-level windows as Windows sees them now,
// as one JSON line: how many windows of the program's class there are and how
// many of them are visible, and whether the never-shown window that owns the
// notification-area icon is there, and shown.
#include <windows.h>

#include <cstdio>

#include "names/program_names.h"
#include "win32/utf16.h"

namespace {

struct Count {
  int all = 0, visible = 0;
};

Count windowsOf(const char* className) {
  Count count;
  const std::wstring name = toWide(className);
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, name.c_str(), nullptr));) {
    count.all++;
    if (IsWindowVisible(window)) count.visible++;
  }
  return count;
}

}  // namespace

int main() {
  Count program = windowsOf(windowClassName), owner = windowsOf(trayWindowClassName);
  std::printf("{\"windows\": %d, \"visibleWindows\": %d, \"iconOwners\": %d, \"visibleIconOwners\": %d}\n", program.all,
              program.visible, owner.all, owner.visible);
  return 0;
}
