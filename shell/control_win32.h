#pragma once
// The browser control inside the window, through its whole life: its making
// (with one more try when a failure may pass), its settings, handlers and
// scripts, the page it shows from text, and its recovery when the browser's
// processes fail, by loading the page anew or, after a pause, by a new
// control. The window hands it the messages and the timer it posts itself.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/com_win32.h"
#include "shell/page_guard.h"
#include "shell/webview2_win32.h"
#include "shell/window.h"

// Posted by the control's process-failure handler to its window, with the
// kind as wparam and the number of the control it came from as lparam, so
// that the recovery, which may pump messages, runs outside the control's
// callback, and a late report about a control already replaced is known as such.
inline constexpr UINT processFailedMessage = WM_APP + 1;

// The window's timer that starts the next attempt at a new control.
inline constexpr UINT recreateTimer = 1;

// How one start of the control ended.
enum class Started { Ready, Failed, FailedMayPass, WindowClosed };

class BrowserControl {
 public:
  // What the control tells its window, on the window's thread.
  struct Events {
    // A message from our page while it is the top-level document, as JSON;
    // true when it was one of the page's calls, which shows the page is up.
    std::function<bool(const std::string& json)> message;
    // The page showing is gone, or is to be loaded anew: document() numbers
    // the next one, and what belongs to the one before is of no page.
    std::function<void()> pageGone;
    // No control came back after the browser process failed.
    std::function<void()> lost;
  };

  BrowserControl(HWND window, const WindowRequest& request, Events events);
  // Closes a control still there, which tells its window nothing more.
  ~BrowserControl();
  BrowserControl(const BrowserControl&) = delete;
  BrowserControl& operator=(const BrowserControl&) = delete;

  // Makes the first control in the window, pumping messages until it is ready.
  Started start();

  // Adds a script that runs first in every document of this control and of
  // any made later; the document showing now runs it too.
  void addScript(const std::wstring& script);

  // Loads the page from text once every script is in place; loaded again from
  // the same text after a failure.
  void load(const std::wstring& page);

  // Posts a message to our page, while it is the top-level document.
  void post(const std::wstring& json);

  // The number of the page loaded now, or of the next one while none is.
  uint64_t document() const { return document_; }

  // The window's part: its size, its minimising, its moves, its activation,
  // the control's failure reports it posted, its recreation timer.
  void fit();
  void minimised(bool minimised);
  void parentMoved();
  bool focus();  // false when there is no control to take the focus
  void processFailed(int kind, int control);
  void recreate();

  // Lets go of the control, whose handlers point here; the page is gone with it.
  void drop();

 private:
  Started makeControl();
  Started createController();
  bool configureControl();
  void putScript(const std::wstring& script);
  void waitForScripts();
  void loadPage();
  void leavePage();
  HRESULT onWebMessage(webview2::WebMessageReceivedEventArgs* args);
  HRESULT onNavigationStarting(webview2::NavigationStartingEventArgs* args);

  HWND window_;
  WindowRequest request_;
  Events events_;
  std::wstring profileFolder_;
  bool starting_ = false;  // a control is being made, pumping messages
  int control_ = 0;        // the current control's number, counted from 1; 0 while there is none
  int controlsMade_ = 0;
  size_t recreations_ = 0;  // attempts at a new control since the browser process failed
  bool minimised_ = false;
  ComRef<webview2::Controller> controller_;
  ComRef<webview2::WebView> webview_;
  std::shared_ptr<int> scriptsPending_ = std::make_shared<int>(0);  // this control's scripts not yet in place
  std::vector<std::wstring> scripts_;  // every script added, for a control made anew
  std::wstring page_;                  // the page's text, to load again after a failure
  uint64_t document_ = 1;
  PageGuard guard_;
  int unresponsiveReports_ = 0;
};
