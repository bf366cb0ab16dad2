#pragma once
// The control's child window in the host's window, and where the host's window sits.

#include <windows.h>

#include "link.h"

namespace standin {

// The child window the control puts into its parent, as the real one does
// before its creation completes; it paints the control's default background.
struct ControlWindow {
  COLORREF background = RGB(255, 255, 255);
};

// The client area's top-left corner on the screen, and Wine's X11 window of
// the top-level window, for the driver to place Chromium's window at a display.
Json placement(HWND parent);

}  // namespace standin
