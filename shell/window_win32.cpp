// The window shell on Windows: a top-level window holding the browser control
// (shell/control_win32.h), which carries the bind protocol's messages. Calls
// from our page run on the call queue's threads; their replies, and the
// host's own messages, reach the page from the window's thread only.
#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>

#include "shell/call_queue.h"
#include "shell/com_win32.h"
#include "shell/control_win32.h"
#include "shell/message_pump_win32.h"
#include "shell/notice_line_win32.h"
#include "shell/window.h"
#include "win32/log_file.h"
#include "win32/random.h"
#include "win32/utf16.h"

namespace {

constexpr DWORD windowStyle = WS_OVERLAPPEDWINDOW;

// Posted by the call queue's threads when replies or the host's messages are
// ready: the control takes them from the window's thread only.
constexpr UINT repliesReadyMessage = WM_APP + 2;
static_assert(repliesReadyMessage != processFailedMessage);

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

class WebViewWindow final : public Window {
 public:
  explicit WebViewWindow(const WindowRequest& request) : request_(request) {}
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
  void tellPageStateChanged() override { calls_.tellPage(hostChangedMessage); }
  std::stop_token closing() const override { return calls_.stopping(); }

 private:
  bool createNativeWindow();
  bool takeMessage(const std::string& json);
  void postReplies();
  void answer(const Reply& reply);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  ComApartment apartment_;  // first, so that COM outlasts every reference below
  WindowRequest request_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;  // the window class's, which goes with the window
  NoticeLine failureNotice_;     // says to restart the program, once no control came back
  SIZE minSize_{}, maxSize_{};
  std::optional<BrowserControl> control_;  // from the native window's making on

  // Only the page we load knows it; when the system can't make one, it is
  // empty and no call is answered.
  std::string secret_ = secureRandomHex(16);
  Bindings bindings_{secret_};

  // Bound functions run on the queue's threads; their replies come back here.
  std::atomic<HWND> replyWindow_ = nullptr;  // where the queue's threads say replies are ready
  CallQueue calls_{[this] {
    if (HWND window = replyWindow_.load()) PostMessageW(window, repliesReadyMessage, 0, 0);
  }};  // last: it ends first, while everything its calls' replies reach still stands
};

Started WebViewWindow::open() {
  if (!apartment_ || !createNativeWindow()) return Started::Failed;
  return control_->start();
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
  control_.emplace(window_, request_,
                   BrowserControl::Events{
                       [this](const std::string& json) { return takeMessage(json); },
                       // The calls of a page that is gone, not yet started, start no more.
                       [this] { calls_.dropBefore(control_->document()); },
                       [this] { failureNotice_.show(window_, toWide(request_.failureNotice)); },
                   });
  replyWindow_ = window_;
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  return true;
}

// A message from our page: a call with the page's secret is queued, anything
// else is dropped unanswered.
bool WebViewWindow::takeMessage(const std::string& json) {
  std::optional<TakenCall> call = bindings_.take(json);
  if (!call) return false;
  calls_.push(control_->document(), std::move(call->run), call->turn);
  return true;
}

// The replies the call queue has made, in the order their calls came.
void WebViewWindow::postReplies() {
  for (const Reply& reply : calls_.takeReplies()) answer(reply);
}

// The one place the page is told anything: on the window's thread, where the
// control must be called. A reply to a page that has been loaded anew since
// would settle a promise of the new page's that has the same id; in its place
// the page loaded now hears that the state may have changed, as the call it
// may have seen under way has ended.
void WebViewWindow::answer(const Reply& reply) {
  bool current = reply.document == Reply::pageLoadedNow || reply.document == control_->document();
  control_->post(toWide(current ? reply.json : hostChangedMessage));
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
  if (window_) control_->addScript(toWide(bindingScript(name)));
}

void WebViewWindow::setHtml(const std::string& html) {
  if (window_) control_->load(toWide(withSecret(html, secret_)));
}

void WebViewWindow::run() {
  pumpMessages(window_, [] { return false; });
}

LRESULT WebViewWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      control_->minimised(wparam == SIZE_MINIMIZED);
      control_->fit();
      failureNotice_.fit();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      control_->parentMoved();
      break;
    case WM_ACTIVATE:
      if (request_.keepFocused && LOWORD(wparam) != WA_INACTIVE && control_->focus()) return 0;
      break;  // the window itself takes the focus
    case WM_CTLCOLORSTATIC:
      if (LRESULT brush = failureNotice_.colours(wparam, lparam, colorRef(request_.noticeColour),
                                                 colorRef(request_.background), background_)) {
        return brush;
      }
      break;
    case WM_TIMER:
      if (wparam != recreateTimer) break;
      control_->recreate();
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
      control_->processFailed(int(wparam), int(lparam));
      return 0;
    case repliesReadyMessage:
      postReplies();
      return 0;
    case WM_DESTROY:
      logLine("window closed");
      // No call starts once the window is going; one running learns of it,
      // and its reply has no page to go to.
      replyWindow_ = nullptr;
      calls_.stop();
      control_->drop();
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
  return self && self->window_ && self->control_ ? self->handle(message, wparam, lparam)
                                                 : DefWindowProcW(window, message, wparam, lparam);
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
