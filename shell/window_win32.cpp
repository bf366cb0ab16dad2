// The window shell on Windows: a top-level window holding the browser control,
// which carries the bind protocol's messages. Only the page we loaded, while it
// is the top-level document, reaches the bound functions (the guard's rules);
// when the browser's processes fail, the window brings the page back.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "shell/com_win32.h"
#include "shell/notice_line_win32.h"
#include "shell/page_guard.h"
#include "shell/runtime_win32.h"
#include "shell/webview2_win32.h"
#include "shell/window.h"
#include "win32/environment.h"
#include "win32/files.h"
#include "win32/random.h"
#include "win32/utf16.h"

using namespace webview2;

namespace {

constexpr DWORD windowStyle = WS_OVERLAPPEDWINDOW;

// Posted by the process-failure handler with the kind as wparam and the
// number of the control it came from as lparam, so that the recovery, which
// may pump messages, runs outside the control's callback, and a late report
// about a control already replaced is known as such.
constexpr UINT processFailedMessage = WM_APP + 1;

// Posted by the call queue's thread when replies are ready: the control takes
// them from the window's thread only.
constexpr UINT repliesReadyMessage = WM_APP + 2;

// After the browser process failed, a new control is made only after a pause,
// as the process that died may still hold the profile for a moment, and after
// longer ones while it fails. Then the window says to restart the program.
constexpr UINT recreateTimer = 1;
constexpr UINT pausesBeforeRecreating[] = {500, 1000, 2000, 4000};  // ms, one per attempt

// The control repeats its report while the page's renderer stays unresponsive;
// this many in a row and the page is loaded anew.
constexpr int unresponsiveReportsBeforeReload = 3;

// <executable's file name> in the user's roaming folder, found as the
// settings folder is; without one the same name in the temporary folder, as
// a relative name would be taken beside the executable, where the
// executable's own file has it.
std::wstring defaultProfileFolder() {
  std::wstring executable = executablePath();
  std::string name = toUtf8(executable.substr(executable.find_last_of(L"\\/") + 1));
  std::string roaming = roamingAppDataFolder();
  return toWide(joinPath(roaming.empty() ? temporaryFolder() : roaming, name));
}

// The outer window size whose content area is width × height at this DPI,
// with the frame as wide as it is drawn at that DPI, which on a second screen
// need not be the system's. (It comes with Windows 10's Anniversary Update, as
// GetDpiForWindow does, which the window needs already.)
SIZE outerSize(int width, int height, UINT dpi) {
  RECT rect{0, 0, MulDiv(width, int(dpi), 96), MulDiv(height, int(dpi), 96)};
  if (!AdjustWindowRectExForDpi(&rect, windowStyle, FALSE, 0, dpi)) AdjustWindowRectEx(&rect, windowStyle, FALSE, 0);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

COLORREF colorRef(uint32_t rgb) { return RGB(rgb >> 16 & 0xff, rgb >> 8 & 0xff, rgb & 0xff); }
Color opaque(uint32_t rgb) { return {0xff, BYTE(rgb >> 16), BYTE(rgb >> 8), BYTE(rgb)}; }

// A failed start may pass with a new environment (a runtime updated
// underneath us, say), except for these, which a new one would meet again.
bool mayPassWithNewEnvironment(HRESULT failure) {
  const HRESULT lasting[] = {
      HRESULT_FROM_WIN32(ERROR_INVALID_STATE),    // the profile is in use with other options
      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),   // no runtime
      HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),    // the runtime refuses this use
      HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),      // a file has the profile folder's name
      HRESULT_FROM_WIN32(ERROR_DISK_FULL),        // too many old runtimes are left
      E_ACCESSDENIED,                             // the profile folder can't be made
      E_ABORT,                                    // the window went while the control was being made
  };
  return std::find(std::begin(lasting), std::end(lasting), failure) == std::end(lasting);
}

// How one start of the control ended.
enum class Started { Ready, Failed, FailedMayPass, WindowClosed };

class WebViewWindow final : public Window {
 public:
  explicit WebViewWindow(const WindowRequest& request)
      : request_(request),
        profileFolder_(request.profileFolder.empty() ? defaultProfileFolder() : toWide(request.profileFolder)) {}
  ~WebViewWindow() override;

  // Shows the window and starts the control in it.
  Started open();

  void setSize(int width, int height, SizeHint hint) override;
  void bind(const std::string& name, Binding binding, Turn turn) override;
  void setHtml(const std::string& html) override;
  void run() override;
  void close() override {
    if (window_ && IsWindow(window_)) DestroyWindow(window_);
  }

 private:
  bool createNativeWindow();
  Started startControl();
  Started makeControl();
  Started createController();
  bool configureControl();
  void addScript(const std::wstring& script);
  void waitForScripts();
  void loadPage();
  void recover(int failedKind, int control);
  void dropControl();
  void recreateControl();
  void tryNewControl();
  void fitControl();
  void postReplies();
  void answer(const Reply& reply);
  HRESULT onWebMessage(WebMessageReceivedEventArgs* args);
  HRESULT onNavigationStarting(NavigationStartingEventArgs* args);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  ComApartment apartment_;  // first, so that COM outlasts every reference below
  WindowRequest request_;
  std::wstring profileFolder_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;  // the window class's, which goes with the window
  bool starting_ = false;  // a control is being made, pumping messages
  int control_ = 0;        // the current control's number, counted from 1; 0 while there is none
  int controlsMade_ = 0;
  size_t recreations_ = 0;       // attempts at a new control since the browser process failed
  NoticeLine failureNotice_;     // says to restart the program, once no control came back
  bool minimised_ = false;
  SIZE minSize_{}, maxSize_{};
  ComRef<Controller> controller_;
  ComRef<WebView> webview_;
  std::shared_ptr<int> scriptsPending_ = std::make_shared<int>(0);  // this control's scripts not yet in place
  std::vector<std::wstring> scripts_;  // every script added, for a control made anew

  // Only the page we load knows it; when the system can't make one, it is
  // empty and no call is answered.
  std::string secret_ = secureRandomHex(16);
  Bindings bindings_{secret_};
  std::wstring page_;  // the page's text with the secret, to load again after a failure
  PageGuard guard_;
  int unresponsiveReports_ = 0;

  // Bound functions run on the queue's thread; their replies come back here.
  uint64_t document_ = 0;                     // counts our loads of the page; a reply goes to its own document only
  std::atomic<HWND> replyWindow_ = nullptr;   // where the queue's thread says replies are ready
  CallQueue calls_{[this] {
    if (HWND window = replyWindow_.load()) PostMessageW(window, repliesReadyMessage, 0, 0);
  }};  // last: it ends first, while everything its calls' replies reach still stands
};

Started WebViewWindow::open() {
  if (!apartment_ || !createNativeWindow()) return Started::Failed;
  return startControl();
}

// The class goes with the last window of it, and its brush with the class.
WebViewWindow::~WebViewWindow() {
  close();
  if (UnregisterClassW(toWide(request_.className).c_str(), GetModuleHandleW(nullptr)) && background_) {
    DeleteObject(background_);
  }
}

bool WebViewWindow::createNativeWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  std::wstring className = toWide(request_.className);
  WNDCLASSEXW windowClassInfo{sizeof windowClassInfo};
  windowClassInfo.lpfnWndProc = windowProc;
  windowClassInfo.hInstance = instance;
  windowClassInfo.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClassInfo.hIcon = request_.iconId ? LoadIconW(instance, MAKEINTRESOURCEW(request_.iconId)) : nullptr;
  background_ = CreateSolidBrush(colorRef(request_.background));
  windowClassInfo.hbrBackground = background_;
  windowClassInfo.lpszClassName = className.c_str();
  // A class left registered by an earlier window of this process keeps its own brush.
  if (!RegisterClassExW(&windowClassInfo) && background_) {
    DeleteObject(background_);
    background_ = nullptr;
  }

  SIZE size = outerSize(request_.width, request_.height, GetDpiForSystem());
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (request_.centred) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    x = work.left + (work.right - work.left - size.cx) / 2;
    y = work.top + (work.bottom - work.top - size.cy) / 2;
  }
  window_ = CreateWindowExW(0, className.c_str(), toWide(request_.title).c_str(), windowStyle, x, y, size.cx, size.cy,
                            nullptr, nullptr, instance, this);
  if (!window_) return false;
  replyWindow_ = window_;
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  return true;
}

// Makes the control; a failure that may pass is tried once more, with a new
// environment.
Started WebViewWindow::startControl() {
  starting_ = true;
  Started started = makeControl();
  if (started == Started::FailedMayPass) started = makeControl();
  starting_ = false;
  return started;
}

Started WebViewWindow::makeControl() {
  Started started = createController();
  if (started != Started::Ready) return started;
  if (!configureControl()) return Started::Failed;
  fitControl();
  minimised_ = IsIconic(window_);
  if (minimised_) controller_->put_IsVisible(FALSE);
  if (request_.keepFocused) controller_->MoveFocus(moveFocusProgrammatic);
  return Started::Ready;
}

// Creates an environment and a controller in the window, pumping this
// thread's messages until the control is ready or creation failed.
Started WebViewWindow::createController() {
  struct Progress {
    bool finished = false;
    HRESULT result = E_FAIL;
    ComRef<Controller> controller;
  };
  auto progress = std::make_shared<Progress>();
  HWND parent = window_;

  auto onController = [progress](HRESULT result, Controller* controller) -> HRESULT {
    if (SUCCEEDED(result) && controller) progress->controller.share(controller);
    progress->result = SUCCEEDED(result) && !controller ? E_POINTER : result;
    progress->finished = true;
    return S_OK;
  };
  auto onEnvironment = [progress, parent, onController](HRESULT result, Environment* environment) -> HRESULT {
    if (SUCCEEDED(result) && !environment) result = E_POINTER;
    if (SUCCEEDED(result)) {
      result = withCallback<ControllerCompletedHandler>(
          [&](ControllerCompletedHandler* handler) { return environment->CreateCoreWebView2Controller(parent, handler); },
          onController);
    }
    if (FAILED(result)) {
      progress->result = result;
      progress->finished = true;
    }
    return S_OK;
  };
  HRESULT started = withCallback<EnvironmentCompletedHandler>(
      [&](EnvironmentCompletedHandler* handler) { return createEnvironment(profileFolder_, handler); }, onEnvironment);
  if (FAILED(started)) return mayPassWithNewEnvironment(started) ? Started::FailedMayPass : Started::Failed;

  MSG message;
  while (!progress->finished && IsWindow(window_) && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // The control answers E_ABORT when its parent goes while it is being made.
  if (!IsWindow(window_) || progress->result == E_ABORT) return Started::WindowClosed;
  if (!progress->controller) {
    return mayPassWithNewEnvironment(progress->result) ? Started::FailedMayPass : Started::Failed;
  }
  controller_.share(progress->controller.get());
  control_ = ++controlsMade_;
  if (FAILED(controller_->get_CoreWebView2(webview_.receive())) || !webview_) return Started::Failed;
  scriptsPending_ = std::make_shared<int>(0);
  return Started::Ready;
}

bool WebViewWindow::configureControl() {
  ComRef<Settings> settings;
  if (FAILED(webview_->get_Settings(settings.receive())) || !settings) return false;
  settings->put_AreDevToolsEnabled(request_.debug);
  settings->put_AreDefaultContextMenusEnabled(request_.debug);
  // Print, find, zoom and reload keys belong to a browser, not to this window.
  ComRef<Settings3> settings3;
  if (settings3.queryFrom(settings.get())) settings3->put_AreBrowserAcceleratorKeysEnabled(request_.debug);
  // The window's own colour until the page paints, rather than white.
  ComRef<Controller2> controller2;
  if (controller2.queryFrom(controller_.get())) controller2->put_DefaultBackgroundColor(opaque(request_.background));

  EventToken token;
  HRESULT results[] = {
      withCallback<WebMessageReceivedHandler>(
          [&](WebMessageReceivedHandler* handler) { return webview_->add_WebMessageReceived(handler, &token); },
          [this](WebView*, WebMessageReceivedEventArgs* args) { return onWebMessage(args); }),
      withCallback<NavigationStartingHandler>(
          [&](NavigationStartingHandler* handler) { return webview_->add_NavigationStarting(handler, &token); },
          [this](WebView*, NavigationStartingEventArgs* args) { return onNavigationStarting(args); }),
      // The program has one window: a page's request for another is refused.
      withCallback<NewWindowRequestedHandler>(
          [&](NewWindowRequestedHandler* handler) { return webview_->add_NewWindowRequested(handler, &token); },
          [](WebView*, NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); }),
      withCallback<PermissionRequestedHandler>(
          [&](PermissionRequestedHandler* handler) { return webview_->add_PermissionRequested(handler, &token); },
          [](WebView*, PermissionRequestedEventArgs* args) { return args->put_State(permissionDeny); }),
  };
  for (HRESULT result : results) {
    if (FAILED(result)) return false;
  }
  // A control that doesn't offer the event goes without recovery.
  withCallback<ProcessFailedHandler>(
      [&](ProcessFailedHandler* handler) { return webview_->add_ProcessFailed(handler, &token); },
      [this, control = control_](WebView*, ProcessFailedEventArgs* args) {
        int kind = 0;
        if (SUCCEEDED(args->get_ProcessFailedKind(&kind)) && window_) {
          PostMessageW(window_, processFailedMessage, WPARAM(kind), LPARAM(control));
        }
        return S_OK;
      });
  for (const std::wstring& script : scripts_) addScript(script);
  return true;
}

void WebViewWindow::addScript(const std::wstring& script) {
  std::shared_ptr<int> pending = scriptsPending_;
  ++*pending;
  HRESULT added = withCallback<AddScriptCompletedHandler>(
      [&](AddScriptCompletedHandler* handler) {
        return webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler);
      },
      [pending](HRESULT, LPCWSTR) {
        --*pending;
        return S_OK;
      });
  if (FAILED(added)) --*pending;  // a script the control refused gets no completion
}

// An added script is in place only once the control has said so: a document
// made sooner would go without it.
void WebViewWindow::waitForScripts() {
  MSG message;
  while (*scriptsPending_ > 0 && IsWindow(window_) && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void WebViewWindow::loadPage() {
  guard_.leaving();
  waitForScripts();
  if (!webview_ || page_.empty()) return;
  ++document_;
  guard_.loading();  // before the call, in case the control announces the navigation within it
  if (FAILED(webview_->NavigateToString(page_.c_str()))) guard_.loadRefused();
}

// Reload() can't serve here: the navigation rule below would cancel it. The
// page comes back from its text and reads the state anew.
void WebViewWindow::recover(int failedKind, int control) {
  // A control being made is a new one; a report about an older one is stale.
  if (starting_ || control != control_) return;
  switch (failedKind) {
    case renderProcessUnresponsive:
      if (++unresponsiveReports_ < unresponsiveReportsBeforeReload) return;
      unresponsiveReports_ = 0;
      loadPage();
      return;
    case renderProcessExited:
      unresponsiveReports_ = 0;
      loadPage();
      return;
    case browserProcessExited:
      unresponsiveReports_ = 0;
      recreateControl();
      return;
    default:
      return;  // the GPU and helper processes come back by themselves; the page has no frames
  }
}

// Close lets go of every handler the control holds, and they point at this window.
void WebViewWindow::dropControl() {
  if (controller_) controller_->Close();
  webview_.reset();
  controller_.reset();
  control_ = 0;
  guard_.newControl();
}

// The browser process took every control of its environment with it: a new
// environment and control get the same settings, handlers and scripts, and
// the page. Each attempt waits its pause first.
void WebViewWindow::recreateControl() {
  dropControl();
  recreations_ = 0;
  SetTimer(window_, recreateTimer, pausesBeforeRecreating[0], nullptr);
}

// One attempt, with a new environment as every attempt has; the next one
// waits its pause.
void WebViewWindow::tryNewControl() {
  starting_ = true;
  Started started = makeControl();
  starting_ = false;
  if (started == Started::Ready) return loadPage();
  if (started == Started::WindowClosed) return;
  dropControl();
  if (++recreations_ < std::size(pausesBeforeRecreating)) {
    SetTimer(window_, recreateTimer, pausesBeforeRecreating[recreations_], nullptr);
  } else {
    failureNotice_.show(window_, toWide(request_.failureNotice));
  }
}

void WebViewWindow::fitControl() {
  if (!controller_ || !window_) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

// Bound functions answer the page we loaded only: a message from any other
// document, or without the page's secret, is dropped unanswered.
HRESULT WebViewWindow::onWebMessage(WebMessageReceivedEventArgs* args) {
  CoText source, json;
  if (FAILED(args->get_Source(source.receive())) || !guard_.answers(source.str())) return S_OK;
  if (FAILED(args->get_WebMessageAsJson(json.receive()))) return S_OK;
  std::optional<TakenCall> call = bindings_.take(toUtf8(json.str()));
  if (!call) return S_OK;
  // Our page is up and calling: no later navigation is its own, and its
  // renderer is responsive.
  guard_.pageCalled();
  unresponsiveReports_ = 0;
  calls_.push(document_, std::move(call->run), call->turn);
  return S_OK;
}

// The replies the call queue has made, in the order their calls came.
void WebViewWindow::postReplies() {
  for (const Reply& reply : calls_.takeReplies()) answer(reply);
}

// The one place a call is answered: on the window's thread, where the control
// must be called. A reply to a page that has been loaded anew since would
// settle a promise of the new page's that has the same id.
void WebViewWindow::answer(const Reply& reply) {
  if (reply.document == document_ && webview_) webview_->PostWebMessageAsJson(toWide(reply.json).c_str());
}

// The window shows the page we loaded and nothing else: every other top-level
// navigation is cancelled.
HRESULT WebViewWindow::onNavigationStarting(NavigationStartingEventArgs* args) {
  CoText uri;
  args->get_Uri(uri.receive());
  UINT64 id = 0;
  bool hasId = SUCCEEDED(args->get_NavigationId(&id));
  if (guard_.allowsNavigation(uri.str(), hasId ? std::optional<uint64_t>(id) : std::nullopt)) return S_OK;
  return args->put_Cancel(TRUE);
}

void WebViewWindow::setSize(int width, int height, SizeHint hint) {
  if (!window_) return;
  UINT dpi = GetDpiForWindow(window_);
  SIZE size = outerSize(width, height, dpi ? dpi : 96);
  LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
  style = hint == SizeHint::Fixed ? style & ~(WS_THICKFRAME | WS_MAXIMIZEBOX) : style | WS_THICKFRAME | WS_MAXIMIZEBOX;
  SetWindowLongPtrW(window_, GWL_STYLE, style);
  if (hint == SizeHint::Min) minSize_ = size;
  if (hint == SizeHint::Max) maxSize_ = size;
  if (hint == SizeHint::None || hint == SizeHint::Fixed) {
    SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }
}

void WebViewWindow::bind(const std::string& name, Binding binding, Turn turn) {
  bindings_.add(name, std::move(binding), turn);
  std::wstring script = toWide(bindingScript(name));
  scripts_.push_back(script);
  if (!webview_) return;
  addScript(script);
  // A document that is already showing gets the function too.
  withCallback<ExecuteScriptCompletedHandler>(
      [&](ExecuteScriptCompletedHandler* handler) { return webview_->ExecuteScript(script.c_str(), handler); },
      [](HRESULT, LPCWSTR) { return S_OK; });
}

void WebViewWindow::setHtml(const std::string& html) {
  page_ = toWide(withSecret(html, secret_));
  loadPage();
}

void WebViewWindow::run() {
  MSG message;
  while (window_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

LRESULT WebViewWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE: {
      // Nothing of the control shows while the window is minimised; hidden, it spends less.
      bool minimised = wparam == SIZE_MINIMIZED;
      if (controller_ && minimised != minimised_) controller_->put_IsVisible(!minimised);
      minimised_ = minimised;
      fitControl();
      failureNotice_.fit();
      return 0;
    }
    case WM_MOVE:
    case WM_MOVING:
      // The control's own popups and its accessibility follow the window.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_ACTIVATE:
      if (request_.keepFocused && LOWORD(wparam) != WA_INACTIVE && controller_) {
        controller_->MoveFocus(moveFocusProgrammatic);
        return 0;
      }
      break;  // the window itself takes the focus
    case WM_CTLCOLORSTATIC:
      if (LRESULT brush = failureNotice_.colours(wparam, lparam, colorRef(request_.noticeColour),
                                                 colorRef(request_.background), background_)) {
        return brush;
      }
      break;
    case WM_TIMER:
      if (wparam != recreateTimer) break;
      KillTimer(window_, recreateTimer);
      tryNewControl();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      if (minSize_.cx) info->ptMinTrackSize = {minSize_.cx, minSize_.cy};
      if (maxSize_.cx) info->ptMaxTrackSize = {maxSize_.cx, maxSize_.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case processFailedMessage:
      recover(int(wparam), int(lparam));
      return 0;
    case repliesReadyMessage:
      postReplies();
      return 0;
    case WM_DESTROY:
      KillTimer(window_, recreateTimer);
      // No call starts once the window is going; one running ends, and its reply has no page to go to.
      replyWindow_ = nullptr;
      calls_.stop();
      dropControl();
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

LRESULT CALLBACK WebViewWindow::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<WebViewWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return self && self->window_ ? self->handle(message, wparam, lparam) : DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

CreatedWindow createWindow(const WindowRequest& request) {
  auto window = std::make_unique<WebViewWindow>(request);
  switch (window->open()) {
    case Started::Ready:
      return {std::move(window)};
    case Started::WindowClosed:
      return {nullptr, NoWindow::ClosedWhileStarting};
    default:
      return {nullptr, NoWindow::NoBrowserControl};
  }
}
