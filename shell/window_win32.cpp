// The window shell on Windows: a top-level window holding the browser control,
// which carries the bind protocol's messages. Only the control page we loaded
// may reach the bound functions.
#include <windows.h>

#include <memory>

#include "shell/com_win32.h"
#include "shell/runtime_win32.h"
#include "shell/webview2_win32.h"
#include "shell/window.h"
#include "win32/environment.h"
#include "win32/utf16.h"

using namespace webview2;

namespace {

constexpr wchar_t windowClass[] = L"FenroVPNWindow";
constexpr DWORD windowStyle = WS_OVERLAPPEDWINDOW;
constexpr int appIconId = 2;

std::wstring defaultProfileFolder() {
  std::wstring executable = executablePath();
  std::wstring name = executable.substr(executable.find_last_of(L"\\/") + 1);
  std::wstring appData = toWide(roamingAppDataFolder());
  return appData.empty() ? name : appData + L"\\" + name;
}

// The outer window size whose content area is width × height at this DPI.
SIZE outerSize(int width, int height, UINT dpi) {
  RECT rect{0, 0, MulDiv(width, int(dpi), 96), MulDiv(height, int(dpi), 96)};
  AdjustWindowRectEx(&rect, windowStyle, FALSE, 0);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

class WebViewWindow final : public Window {
 public:
  ~WebViewWindow() override {
    close();
    webview_.reset();  // COM references go before COM does
    controller_.reset();
    if (comReady_) CoUninitialize();
  }

  bool open(const WindowRequest& request);

  void setSize(int width, int height, SizeHint hint) override;
  void bind(const std::string& name, Binding binding) override;
  void setHtml(const std::string& html) override;
  void run() override;
  void close() override {
    if (window_ && IsWindow(window_)) DestroyWindow(window_);
  }

 private:
  bool createNativeWindow(const WindowRequest& request);
  bool embedControl(const std::wstring& profileFolder);
  bool configureControl(bool debug);
  void fitControl();
  HRESULT onWebMessage(WebMessageReceivedEventArgs* args);
  HRESULT onNavigationStarting(NavigationStartingEventArgs* args);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  bool comReady_ = false;
  bool keepFocused_ = false;
  HWND window_ = nullptr;
  SIZE minSize_{}, maxSize_{};
  ComRef<Controller> controller_;
  ComRef<WebView> webview_;
  Bindings bindings_;
  bool loadingPage_ = false;  // the next navigation is the page we load ourselves
  std::wstring pageSource_;   // the address the control gave our page
};

bool WebViewWindow::open(const WindowRequest& request) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  comReady_ = SUCCEEDED(com);
  if (FAILED(com) && com != RPC_E_CHANGED_MODE) return false;
  keepFocused_ = request.keepFocused;
  std::wstring profile = request.profileFolder.empty() ? defaultProfileFolder() : toWide(request.profileFolder);
  if (!createNativeWindow(request) || !embedControl(profile) || !configureControl(request.debug)) {
    close();
    return false;
  }
  fitControl();
  if (keepFocused_) controller_->MoveFocus(moveFocusProgrammatic);
  return true;
}

bool WebViewWindow::createNativeWindow(const WindowRequest& request) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClassInfo{sizeof windowClassInfo};
  windowClassInfo.lpfnWndProc = windowProc;
  windowClassInfo.hInstance = instance;
  windowClassInfo.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClassInfo.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(appIconId));
  windowClassInfo.hbrBackground = CreateSolidBrush(RGB(0x04, 0x18, 0x2b));  // the page's own background
  windowClassInfo.lpszClassName = windowClass;
  RegisterClassExW(&windowClassInfo);  // fails harmlessly when already registered

  SIZE size = outerSize(request.width, request.height, GetDpiForSystem());
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (request.centred) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    x = work.left + (work.right - work.left - size.cx) / 2;
    y = work.top + (work.bottom - work.top - size.cy) / 2;
  }
  window_ = CreateWindowExW(0, windowClass, toWide(request.title).c_str(), windowStyle, x, y, size.cx, size.cy, nullptr,
                            nullptr, instance, this);
  if (!window_) return false;
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  return true;
}

// Creates the environment and the controller, pumping this thread's messages
// until the control is ready or creation failed.
bool WebViewWindow::embedControl(const std::wstring& profileFolder) {
  struct Progress {
    bool finished = false;
    ComRef<Controller> controller;
  };
  auto progress = std::make_shared<Progress>();
  HWND parent = window_;

  auto onController = [progress](HRESULT result, Controller* controller) -> HRESULT {
    if (SUCCEEDED(result)) progress->controller.share(controller);
    progress->finished = true;
    return S_OK;
  };
  auto onEnvironment = [progress, parent, onController](HRESULT result, Environment* environment) -> HRESULT {
    HRESULT created = FAILED(result) || !environment
                          ? E_FAIL
                          : withCallback<ControllerCompletedHandler>(
                                [&](ControllerCompletedHandler* handler) {
                                  return environment->CreateCoreWebView2Controller(parent, handler);
                                },
                                onController);
    if (FAILED(created)) progress->finished = true;
    return S_OK;
  };
  HRESULT started = withCallback<EnvironmentCompletedHandler>(
      [&](EnvironmentCompletedHandler* handler) { return createEnvironment(profileFolder, handler); },
      onEnvironment);
  if (FAILED(started)) return false;

  MSG message;
  while (!progress->finished && IsWindow(window_) && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (!progress->controller || !IsWindow(window_)) return false;
  controller_.share(progress->controller.get());
  return SUCCEEDED(controller_->get_CoreWebView2(webview_.receive())) && webview_;
}

bool WebViewWindow::configureControl(bool debug) {
  ComRef<Settings> settings;
  if (FAILED(webview_->get_Settings(settings.receive())) || !settings) return false;
  settings->put_AreDevToolsEnabled(debug);
  settings->put_AreDefaultContextMenusEnabled(debug);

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
      withCallback<AddScriptCompletedHandler>(
          [&](AddScriptCompletedHandler* handler) {
            return webview_->AddScriptToExecuteOnDocumentCreated(toWide(bridgeScript()).c_str(), handler);
          },
          [](HRESULT, LPCWSTR) { return S_OK; }),
  };
  for (HRESULT result : results) {
    if (FAILED(result)) return false;
  }
  return true;
}

void WebViewWindow::fitControl() {
  if (!controller_ || !window_) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

// Bound functions answer the control page only: a message from any other
// document is dropped unanswered.
HRESULT WebViewWindow::onWebMessage(WebMessageReceivedEventArgs* args) {
  CoText source, json;
  if (FAILED(args->get_Source(source.receive())) || pageSource_.empty() || source.str() != pageSource_) return S_OK;
  if (FAILED(args->get_WebMessageAsJson(json.receive()))) return S_OK;
  std::string reply = bindings_.dispatch(toUtf8(json.str()));
  if (!reply.empty()) webview_->PostWebMessageAsJson(toWide(reply).c_str());
  return S_OK;
}

// The window shows the page we loaded and nothing else: every other top-level
// navigation is cancelled.
HRESULT WebViewWindow::onNavigationStarting(NavigationStartingEventArgs* args) {
  CoText uri;
  args->get_Uri(uri.receive());
  if (loadingPage_) {
    loadingPage_ = false;
    pageSource_ = uri.str();
    return S_OK;
  }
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

void WebViewWindow::bind(const std::string& name, Binding binding) {
  bindings_.add(name, std::move(binding));
  std::wstring script = toWide(bindingScript(name));
  auto ignore = [](HRESULT, LPCWSTR) { return S_OK; };
  withCallback<AddScriptCompletedHandler>(
      [&](AddScriptCompletedHandler* handler) {
        return webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler);
      },
      ignore);
  // A document that is already showing gets the function too.
  withCallback<ExecuteScriptCompletedHandler>(
      [&](ExecuteScriptCompletedHandler* handler) { return webview_->ExecuteScript(script.c_str(), handler); }, ignore);
}

void WebViewWindow::setHtml(const std::string& html) {
  loadingPage_ = true;
  pageSource_.clear();
  if (FAILED(webview_->NavigateToString(toWide(html).c_str()))) loadingPage_ = false;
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
    case WM_SIZE:
      fitControl();
      return 0;
    case WM_ACTIVATE:
      if (keepFocused_ && LOWORD(wparam) != WA_INACTIVE && controller_) controller_->MoveFocus(moveFocusProgrammatic);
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
    case WM_DESTROY:
      if (controller_) controller_->Close();
      webview_.reset();
      controller_.reset();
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

std::unique_ptr<Window> createWindow(const WindowRequest& request) {
  auto window = std::make_unique<WebViewWindow>();
  if (!window->open(request)) return nullptr;
  return window;
}
