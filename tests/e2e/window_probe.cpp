// Reports the program's window as Windows sees it, as one JSON line: title,
// content area, style and where it stands on the primary screen's work area.
#include <windows.h>

#include <cstdio>
#include <string>

#include "win32/utf16.h"

int main() {
  HWND window = nullptr;
  for (int tries = 0; tries < 100 && !window; ++tries) {
    window = FindWindowW(L"FenroVPNWindow", nullptr);
    if (!window) Sleep(100);
  }
  if (!window) {
    std::puts("{\"found\": false}");
    return 1;
  }
  wchar_t title[256] = {};
  GetWindowTextW(window, title, 256);
  RECT client{}, outer{}, work{};
  GetClientRect(window, &client);
  GetWindowRect(window, &outer);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  // The title is ASCII but for its dash; it travels as \u escapes to stay exact.
  std::string escaped;
  for (wchar_t c : std::wstring(title)) {
    char unit[8];
    std::snprintf(unit, sizeof unit, "\\u%04x", unsigned(c));
    escaped += unit;
  }
  std::printf(
      "{\"found\": true, \"title\": \"%s\", \"width\": %ld, \"height\": %ld, \"resizable\": %s, \"maximisable\": %s, "
      "\"visible\": %s, \"left\": %ld, \"top\": %ld, \"right\": %ld, \"bottom\": %ld, "
      "\"workLeft\": %ld, \"workTop\": %ld, \"workRight\": %ld, \"workBottom\": %ld}\n",
      escaped.c_str(), client.right - client.left, client.bottom - client.top,
      (style & WS_THICKFRAME) ? "true" : "false", (style & WS_MAXIMIZEBOX) ? "true" : "false",
      IsWindowVisible(window) ? "true" : "false", outer.left, outer.top, outer.right, outer.bottom, work.left, work.top,
      work.right, work.bottom);
  return 0;
}
