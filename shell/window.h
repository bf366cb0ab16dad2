#pragma once
// A native top-level window holding the browser control: the six operations
// the program needs of it.

#include <memory>
#include <string>

#include "shell/bind.h"

// The class of the program's top-level window, by which another process finds
// a running copy.
inline constexpr wchar_t windowClassName[] = L"FenroVPNWindow";

// What the program asks for when it creates its window.
struct WindowRequest {
  std::string title;          // UTF-8
  int width = 0;              // content area, in pixels
  int height = 0;
  bool debug = false;         // developer tools and the browser's default context menus
  bool keepFocused = false;   // the control takes the keyboard focus whenever the window is activated
  bool centred = false;       // placed in the middle of the primary screen
  std::string profileFolder;  // the browser's profile; "" is %APPDATA%\<executable's file name>
};

// How setSize's width and height apply.
enum class SizeHint { None, Min, Max, Fixed };

class Window {
 public:
  virtual ~Window() = default;

  // Sizes the content area; with SizeHint::None the window stays resizable and maximisable.
  virtual void setSize(int width, int height, SizeHint hint) = 0;

  // From now on every document loaded has a global function of that name, present
  // before the document's own scripts run.
  virtual void bind(const std::string& name, Binding binding) = 0;

  // Loads the document from text; navigations away from it are refused.
  virtual void setHtml(const std::string& html) = 0;

  // Dispatches the window's events until the window is closed.
  virtual void run() = 0;

  // Asks the window to close; does nothing once it is gone.
  virtual void close() = 0;
};

// The window, shown and holding an empty browser control, or nothing when the
// browser control can't be created.
std::unique_ptr<Window> createWindow(const WindowRequest& request);
