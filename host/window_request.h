#pragma once
// The program's one window, as it asks the shell for it.

#include "names/program_names.h"
#include "shell/window.h"

constexpr int windowWidth = 440;
constexpr int windowHeight = 780;

inline WindowRequest windowRequest() {
  WindowRequest request;
  request.title = "Fenro VPN \u2014 Open every door";
  request.className = windowClassName;
  request.iconId = 2;  // the icon group in resources/fenro.rc
  request.background = 0x04182b;  // the page's own navy
  request.width = windowWidth;
  request.height = windowHeight;
  request.debug = false;
  request.keepFocused = true;
  request.centred = true;
  request.failureNotice = "Kuch gadbad ho gayi \u2014 program band karke dobara kholo.";
  request.noticeColour = 0xfbbf24;  // the page's message line
  return request;  // profileFolder left empty: the shell's default
}
