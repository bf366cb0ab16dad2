/*
 * Keeps one static child window for a text: show creates it without a size and leaves placing it
 * to fit, which a resize repeats. The parent window destroys the line with itself, while the font
 * is this object's own to delete.
 */
#include "shell/notice_line_win32.h"

#include <algorithm>

NoticeLine::~NoticeLine() {
  if (font_) DeleteObject(font_);
}

void NoticeLine::show(HWND window, const std::wstring& text) {
  if (line_ || text.empty()) return;
  NONCLIENTMETRICSW metrics{sizeof metrics};
  if (!font_ && SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  }
  line_ = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX, 0, 0, 0, 0,
                          window, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (line_ && font_) SendMessageW(line_, WM_SETFONT, WPARAM(font_), FALSE);
  fit();
}

// Across the content area, a little above its middle, with a margin each side.
void NoticeLine::fit() {
  if (!line_) return;
  HWND window = GetParent(line_);
  RECT client{};
  GetClientRect(window, &client);
  UINT dpi = GetDpiForWindow(window);
  // Lengths are for 96 dpi and scale with the window's: at 144 dpi the margin is 36 and the height
  // 96.
  int margin = MulDiv(24, int(dpi ? dpi : 96), 96), height = MulDiv(64, int(dpi ? dpi : 96), 96);
  SetWindowPos(line_, nullptr, margin, client.bottom * 2 / 5, std::max(int(client.right) - 2 * margin, 0), height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT NoticeLine::colours(WPARAM context, LPARAM control, COLORREF text, COLORREF background, HBRUSH brush) const {
  if (!line_ || reinterpret_cast<HWND>(control) != line_ || !brush) return 0;
  SetTextColor(reinterpret_cast<HDC>(context), text);
  // This colour fills the cells behind the letters, so it must match the brush or the text stands
  // in boxes.
  SetBkColor(reinterpret_cast<HDC>(context), background);
  return reinterpret_cast<LRESULT>(brush);
}
