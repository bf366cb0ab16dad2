#pragma once
// A native top-level window holding the browser control: the operations the
// program needs of it.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "shell/bind.h"

// What the program asks for when it creates its window.
struct WindowRequest {
  std::string title;           // UTF-8
  std::string className;       // the native window class, by which other programs find the window
  int iconId = 0;              // the window's icon among the executable's resources; 0 is none
  uint32_t background = 0;     // 0xRRGGBB, shown where and until the page paints
  int width = 0;               // content area, in pixels
  int height = 0;
  bool debug = false;          // developer tools, the browser's default context menus and its keys
  bool keepFocused = false;    // the control takes the keyboard focus whenever the window is activated
  bool centred = false;        // placed in the middle of the primary screen
  std::string profileFolder;   // the browser's profile; "" is <executable's file name> in the user's
                               // roaming folder, or in the temporary folder without one
  std::string failureNotice;   // UTF-8; shown in the window, in place of the page, when the browser
                               // control can't be brought back after its browser process failed
  uint32_t noticeColour = 0xffffff;  // 0xRRGGBB, that line's text on the background
};

// How setSize's width and height apply.
enum class SizeHint { None, Min, Max, Fixed };

class Window {
 public:
  virtual ~Window() = default;

  // Sizes the content area; with SizeHint::None the window stays resizable and maximisable.
  virtual void setSize(int width, int height, SizeHint hint) = 0;

  // From now on every document loaded has a global function of that name, present
  // before the document's own scripts run. The function runs away from the
  // window's thread, one call at a time, in the order the page called; with
  // Turn::MayGoAhead it goes ahead of calls that keep it waiting long.
  virtual void bind(const std::string& name, Binding binding, Turn turn = Turn::InOrder) = 0;

  // Loads the document from text once every bound function is in place;
  // navigations away from it are refused, and it is loaded again from the
  // same text when the browser's processes fail.
  virtual void setHtml(const std::string& html) = 0;

  // Dispatches the window's events until the window is closed.
  virtual void run() = 0;

  // Asks the window to close; does nothing once it is gone.
  virtual void close() = 0;

  // Tells the page loaded now, from any thread, that the host's state changed by itself.
  virtual void tellPageStateChanged() = 0;

  // Stopped once the window starts closing: a bound function still running learns from it
  // to leave undone what it hasn't done yet.
  virtual std::stop_token closing() const = 0;
};

// Why createWindow gave no window.
enum class NoWindow {
  NoBrowserControl,     // the browser control can't be created on this computer
  ClosedWhileStarting,  // the user closed the window before the control was ready
};

// The window, shown and holding an empty browser control, or why there is none.
struct CreatedWindow {
  std::unique_ptr<Window> window;
  NoWindow reason = NoWindow::NoBrowserControl;  // when window is null
};

CreatedWindow createWindow(const WindowRequest& request);
