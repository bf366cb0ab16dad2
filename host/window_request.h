#pragma once
// The program's one window, as it asks the shell for it.

#include "shell/window.h"

constexpr int windowWidth = 440;
constexpr int windowHeight = 780;

inline WindowRequest windowRequest() {
  WindowRequest request;
  request.title = "Fenro VPN \u2014 Open every door";
  request.width = windowWidth;
  request.height = windowHeight;
  request.debug = false;
  request.keepFocused = true;
  request.centred = true;
  return request;  // profileFolder left empty: the shell's default under %APPDATA%
}
