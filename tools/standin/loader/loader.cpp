// Our stand-in for the browser control's loader library, for tests and
// `make run` only: it implements the interfaces the window shell uses and
// forwards them over a Link to the Node driver, which shows the page in
// Chromium. Every handler the host registered is called on the host's
// window thread, from its message loop. It keeps books on every reference
// (ledger.h) and reports them to the driver when the process ends.
// Here: the library's exported entry points and the environment that makes
// each control; its objects are in controller.h, webview.h and settings.h.
#include <windows.h>

#include <cstdlib>
#include <map>
#include <string>

#include "control_window.h"
#include "controller.h"
#include "ledger.h"
#include "link.h"
#include "names.h"
#include "proxy_query.h"
#include "shell/webview2_win32.h"
#include "webview.h"

using namespace webview2;
using namespace standin;

namespace {

constexpr wchar_t controlWindowClass[] = L"FenroStandinControl";

class StandinEnvironment;
std::map<int, StandinEnvironment*> controls;  // by control number: where the driver's events go

class StandinEnvironment final : public Counted<Environment> {
 public:
  StandinEnvironment() : Counted("environment") {}

  void complete(EnvironmentCompletedHandler* handler) {
    Ledger::books().hold(handler);
    AddRef();
    link().post([this, handler] {
      handler->Invoke(S_OK, this);
      Ledger::books().letGo(handler);
      Release();
    });
  }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, ControllerCompletedHandler* handler) override {
    if (!handler || pending_ || control_) return E_INVALIDARG;
    if (!IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    static int controlsMade = 0;
    control_ = ++controlsMade;
    controls[control_] = this;
    parent_ = parent;
    window_ = openWindow(parent);
    Ledger::books().hold(handler);
    pending_ = handler;
    AddRef();  // kept until the controller exists, then handed to it
    const char* variant = std::getenv("FENRO_STANDIN_VARIANT");
    link().send({{"op", "open"}, {"control", control_}, {"variant", variant ? variant : ""},
                 {"window", placement(parent)}});
    return S_OK;
  }

  void onEvent(const Json& event) {
    std::string kind = event.value("event", "");
    if (kind == "closeWindow") {
      if (IsWindow(parent_)) PostMessageW(GetAncestor(parent_, GA_ROOT), WM_CLOSE, 0, 0);
    } else if (kind == "ready") {
      if (pending_) finishCreation();
    } else if (kind == "failed") {
      if (pending_) failCreation(HRESULT(event.value("result", uint32_t(E_FAIL))));
    } else if (controller_) {
      controller_->handle(event);
    }
  }

  // The control's window is gone, with its parent or at Close. If that was
  // while the controller was still being made, creation fails with E_ABORT,
  // inside the DestroyWindow that caused it.
  void windowDestroyed() {
    window_ = nullptr;
    if (!pending_) return;
    ControllerCompletedHandler* handler = pending_;
    pending_ = nullptr;
    link().send({{"op", "close"}, {"control", control_}});
    handler->Invoke(E_ABORT, nullptr);
    Ledger::books().letGo(handler);
    Release();
  }

 private:
  void lastReleased() override {
    controls.erase(control_);
    if (IsWindow(window_)) DestroyWindow(window_);
  }

  void finishCreation() {
    auto* webview = new StandinWebView(control_);
    controller_ = new StandinController(control_, static_cast<Environment*>(this), webview, parent_, window_);
    ControllerCompletedHandler* handler = pending_;
    pending_ = nullptr;
    handler->Invoke(S_OK, controller_);
    Ledger::books().letGo(handler);
    controller_->Release();  // the host holds its own reference now, or none
  }

  // No control came: its window goes, and the host hears why.
  void failCreation(HRESULT result) {
    ControllerCompletedHandler* handler = pending_;
    pending_ = nullptr;
    if (IsWindow(window_)) DestroyWindow(window_);
    handler->Invoke(result, nullptr);
    Ledger::books().letGo(handler);
    Release();
  }

  static HWND openWindow(HWND parent);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  int control_ = 0;
  HWND parent_ = nullptr;
  HWND window_ = nullptr;
  ControllerCompletedHandler* pending_ = nullptr;
  StandinController* controller_ = nullptr;  // not a reference: the controller holds us
};

HWND StandinEnvironment::openWindow(HWND parent) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW info{};
  info.lpfnWndProc = windowProc;
  info.hInstance = instance;
  info.lpszClassName = controlWindowClass;
  RegisterClassW(&info);  // fails harmlessly when already registered
  RECT client{};
  GetClientRect(parent, &client);
  HWND window = CreateWindowExW(0, controlWindowClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, client.right, client.bottom,
                                parent, nullptr, instance, nullptr);
  if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new ControlWindow));
  return window;
}

LRESULT CALLBACK StandinEnvironment::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<ControlWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_ERASEBKGND && state) {
    RECT area{};
    GetClientRect(window, &area);
    HBRUSH brush = CreateSolidBrush(state->background);
    FillRect(reinterpret_cast<HDC>(wparam), &area, brush);
    DeleteObject(brush);
    return 1;
  }
  if (message == WM_DESTROY && state) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete state;
    for (auto& [control, environment] : controls) {
      if (environment->window_ == window) {
        environment->windowDestroyed();
        break;
      }
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void routeEvent(const Json& event) {
  auto found = controls.find(event.value("control", 0));
  if (found != controls.end()) found->second->onEvent(event);
}

// The code of this library stays loaded until the process ends: the link's
// reader thread runs in it and the books are sent from it then.
void stayLoaded() {
  HMODULE self;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&stayLoaded), &self);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR, IUnknown*, EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  if (!link().isOpen()) {
    if (!link().open(routeEvent, answerProxy)) return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
    stayLoaded();
    resolveNamesAsTheStandinDoes();
  }
  auto* environment = new StandinEnvironment;
  environment->complete(handler);
  environment->Release();  // the pending completion holds its own reference
  return S_OK;
}

// When the process ends, after the host is done with the control: the books,
// for the driver to check that every reference came back.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH && link().isOpen()) {
    Json report = Ledger::books().report();
    report["op"] = "references";
    link().sendLast(report);
  }
  return TRUE;
}
