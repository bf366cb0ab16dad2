// Reports the program's window as Windows sees it, as one JSON line: title,
// content area, style, where it stands on the primary screen's work area, and
// the text of a line of its own in it ("" for none).
// Then does to it what each further argument says, as its user would:
// "minimise", "restore", "move" (by 40 x 30 pixels), "close".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "names/program_names.h"
#include "win32/utf16.h"

namespace {

// Texts that are ASCII but for a dash travel as \u escapes to stay exact.
std::string escaped(const std::wstring& text) {
  std::string escaped;
  for (wchar_t c : text) {
    char unit[8];
    std::snprintf(unit, sizeof unit, "\\u%04x", unsigned(c));
    escaped += unit;
  }
  return escaped;
}

void report(HWND window) {
  wchar_t title[256] = {}, line[256] = {};
  GetWindowTextW(window, title, 256);
  if (HWND own = FindWindowExW(window, nullptr, L"Static", nullptr)) GetWindowTextW(own, line, 256);
  RECT client{}, outer{}, work{};
  GetClientRect(window, &client);
  GetWindowRect(window, &outer);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  std::printf(
      "{\"found\": true, \"title\": \"%s\", \"width\": %ld, \"height\": %ld, \"resizable\": %s, \"maximisable\": %s, "
      "\"visible\": %s, \"left\": %ld, \"top\": %ld, \"right\": %ld, \"bottom\": %ld, "
      "\"workLeft\": %ld, \"workTop\": %ld, \"workRight\": %ld, \"workBottom\": %ld, \"line\": \"%s\"}\n",
      escaped(title).c_str(), client.right - client.left, client.bottom - client.top,
      (style & WS_THICKFRAME) ? "true" : "false", (style & WS_MAXIMIZEBOX) ? "true" : "false",
      IsWindowVisible(window) ? "true" : "false", outer.left, outer.top, outer.right, outer.bottom, work.left, work.top,
      work.right, work.bottom, escaped(line).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  HWND window = nullptr;
  for (int tries = 0; tries < 100 && !window; ++tries) {
    window = FindWindowW(toWide(windowClassName).c_str(), nullptr);
    if (!window) Sleep(100);
  }
  if (!window) {
    std::puts("{\"found\": false}");
    return 1;
  }
  report(window);
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "minimise")) {
      ShowWindow(window, SW_MINIMIZE);
    } else if (!std::strcmp(argv[i], "restore")) {
      ShowWindow(window, SW_RESTORE);
    } else if (!std::strcmp(argv[i], "move")) {
      RECT outer{};
      GetWindowRect(window, &outer);
      SetWindowPos(window, nullptr, outer.left + 40, outer.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    } else if (!std::strcmp(argv[i], "close")) {
      PostMessageW(window, WM_CLOSE, 0, 0);
    } else {
      std::fprintf(stderr, "unknown action: %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
