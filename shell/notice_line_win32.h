#pragma once
// A line of the window's own text across its content area, in the window's
// colours: what the window shows where the page can't be shown. It is a
// static control, so screen readers read it as they read any window text.

#include <windows.h>

#include <string>

class NoticeLine {
 public:
  NoticeLine() = default;
  ~NoticeLine();
  NoticeLine(const NoticeLine&) = delete;
  NoticeLine& operator=(const NoticeLine&) = delete;

  // Shows the text in the window, in the system's message font; once.
  void show(HWND window, const std::wstring& text);

  // Places the line in its window's content area again, after a resize.
  void fit();

  // The window's answer to WM_CTLCOLORSTATIC for this line, drawn in the text
  // colour on the brush's; 0 for another control's.
  LRESULT colours(WPARAM context, LPARAM control, COLORREF text, COLORREF background, HBRUSH brush) const;

 private:
  HWND line_ = nullptr;
  HFONT font_ = nullptr;
};
