// Our stand-in for the browser control's loader library, for tests and
// `make run` only: it implements the interfaces the window shell uses and
// forwards them over a Link to the Node driver, which shows the page in
// Chromium. Every handler the host registered is called on the host's
// window thread.
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link.h"
#include "proxy/proxy.h"
#include "shell/com_win32.h"
#include "shell/webview2_win32.h"
#include "win32/registry.h"
#include "win32/utf16.h"

using namespace webview2;

namespace {

LPWSTR coText(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Handlers registered with add_*, by token.
template <class Handler>
class HandlerList {
 public:
  HRESULT add(Handler* handler, EventToken* token) {
    if (!handler || !token) return E_POINTER;
    handler->AddRef();
    token->value = ++next_;
    handlers_[token->value] = handler;
    return S_OK;
  }
  HRESULT remove(EventToken token) {
    auto found = handlers_.find(token.value);
    if (found == handlers_.end()) return S_OK;
    found->second->Release();
    handlers_.erase(found);
    return S_OK;
  }
  template <class Call>
  void each(Call call) {
    auto copy = handlers_;
    for (auto& [token, handler] : copy) call(handler);
  }

 private:
  int64_t next_ = 0;
  std::map<int64_t, Handler*> handlers_;
};

class StandinSettings final : public ComObject<Settings> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) override { return get(v, script_); }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return put(script_, v); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) override { return get(v, messages_); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return put(messages_, v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) override { return get(v, dialogs_); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return put(dialogs_, v); }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) override { return get(v, statusBar_); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put(statusBar_, v); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) override { return get(v, devTools_); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put(devTools_, v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) override { return get(v, contextMenus_); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return put(contextMenus_, v); }

  Json describe() const { return {{"devTools", bool(devTools_)}, {"contextMenus", bool(contextMenus_)}}; }

 private:
  static HRESULT get(BOOL* out, BOOL value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  static HRESULT put(BOOL& field, BOOL value) {
    field = value;
    return S_OK;
  }
  BOOL script_ = TRUE, messages_ = TRUE, dialogs_ = TRUE, statusBar_ = TRUE, devTools_ = TRUE, contextMenus_ = TRUE;
};

class MessageArgs final : public ComObject<WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json) : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return (*out = coText(source_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return (*out = coText(json_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    Json value = Json::parse(toUtf8(json_), nullptr, false);
    if (!value.is_string()) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    return (*out = coText(toWide(value.get<std::string>()))) ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::wstring source_, json_;
};

class NavigationArgs final : public ComObject<NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return (*out = coText(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return *out = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return *out = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** out) override { return *out = nullptr, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return *out = cancel_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override { return cancel_ = cancel, S_OK; }
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public ComObject<NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return (*out = coText(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE put_NewWindow(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(IUnknown** out) override { return *out = nullptr, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override { return handled_ = handled, S_OK; }
  bool handled() const { return handled_; }

 private:
  std::wstring uri_;
  BOOL handled_ = FALSE;
};

class StandinWebView final : public ComObject<WebView> {
 public:
  explicit StandinWebView(Link& link) : link_(link) {}

  // An event from the driver, on the host's thread.
  void handle(const Json& event);

  HRESULT STDMETHODCALLTYPE get_Settings(Settings** out) override {
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return (*out = coText(source_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    if (!html) return E_INVALIDARG;
    link_.send({{"op", "navigateToString"}, {"html", toUtf8(html)}, {"settings", settings_->describe()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler* h, EventToken* t) override {
    return navigationStarting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken t) override { return navigationStarting_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(PermissionRequestedHandler* h, EventToken* t) override {
    return permissionRequested_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken t) override { return permissionRequested_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, AddScriptCompletedHandler* h) override {
    return sendScript("addScript", script, h, addScriptHandlers_);
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ExecuteScriptCompletedHandler* h) override {
    return sendScript("executeScript", script, h, executeScriptHandlers_);
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (!json) return E_INVALIDARG;
    link_.send({{"op", "postWebMessage"}, {"json", toUtf8(json)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (!text) return E_INVALIDARG;
    link_.send({{"op", "postWebMessage"}, {"json", Json(toUtf8(text)).dump()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* h, EventToken* t) override {
    return webMessageReceived_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) override { return webMessageReceived_.remove(t); }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override { return *out = 0, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override { return *out = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override { return *out = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler* h, EventToken* t) override {
    return newWindowRequested_.add(h, t);
  }

 private:
  ~StandinWebView() override { settings_->Release(); }

  template <class Handler>
  HRESULT sendScript(const char* op, LPCWSTR script, Handler* handler, std::map<int, Handler*>& pending) {
    if (!script) return E_INVALIDARG;
    int id = ++nextScript_;
    if (handler) {
      handler->AddRef();
      pending[id] = handler;
    }
    link_.send({{"op", op}, {"id", id}, {"script", toUtf8(script)}});
    return S_OK;
  }

  template <class Handler>
  void completeScript(std::map<int, Handler*>& pending, int id, const std::wstring& text, HRESULT result) {
    auto found = pending.find(id);
    if (found == pending.end()) return;
    Handler* handler = found->second;
    pending.erase(found);
    handler->Invoke(result, text.c_str());
    handler->Release();
  }

  Link& link_;
  StandinSettings* settings_ = new StandinSettings;
  std::wstring source_ = L"about:blank";
  int nextScript_ = 0;
  std::map<int, AddScriptCompletedHandler*> addScriptHandlers_;
  std::map<int, ExecuteScriptCompletedHandler*> executeScriptHandlers_;
  HandlerList<NavigationStartingHandler> navigationStarting_;
  HandlerList<WebMessageReceivedHandler> webMessageReceived_;
  HandlerList<NewWindowRequestedHandler> newWindowRequested_;
  HandlerList<PermissionRequestedHandler> permissionRequested_;
};

void StandinWebView::handle(const Json& event) {
  std::string kind = event.value("event", "");
  if (kind == "navigationStarting") {
    std::wstring uri = toWide(event.value("uri", ""));
    auto* args = new NavigationArgs(uri);
    navigationStarting_.each([&](NavigationStartingHandler* h) { h->Invoke(this, args); });
    bool cancel = args->cancelled();
    args->Release();
    if (!cancel) source_ = uri;
    link_.send({{"op", "navigationDecision"}, {"nav", event.value("nav", 0)}, {"cancel", cancel}});
  } else if (kind == "newWindow") {
    auto* args = new NewWindowArgs(toWide(event.value("uri", "")));
    newWindowRequested_.each([&](NewWindowRequestedHandler* h) { h->Invoke(this, args); });
    bool handled = args->handled();
    args->Release();
    link_.send({{"op", "newWindowDecision"}, {"nav", event.value("nav", 0)}, {"handled", handled}});
  } else if (kind == "webMessage") {
    auto* args = new MessageArgs(toWide(event.value("source", "")), toWide(event.value("json", "null")));
    webMessageReceived_.each([&](WebMessageReceivedHandler* h) { h->Invoke(this, args); });
    args->Release();
  } else if (kind == "scriptAdded") {
    completeScript(addScriptHandlers_, event.value("id", 0), std::to_wstring(event.value("id", 0)), S_OK);
  } else if (kind == "scriptResult") {
    completeScript(executeScriptHandlers_, event.value("id", 0), toWide(event.value("json", "null")),
                   event.contains("error") ? E_FAIL : S_OK);
  }
}

class StandinController final : public ComObject<Controller> {
 public:
  // Takes over a reference to the environment, which lives as long as its controller.
  StandinController(Link& link, IUnknown* environment, StandinWebView* webview, HWND parent)
      : link_(link), environment_(environment), webview_(webview), parent_(parent) {}

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return *out = visible_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override { return visible_ = visible, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { return *out = bounds_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    bounds_ = bounds;
    link_.send({{"op", "bounds"}, {"width", bounds.right - bounds.left}, {"height", bounds.bottom - bounds.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override { return *out = 1.0, S_OK; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double) override { return put_Bounds(bounds); }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override {
    link_.send({{"op", "focus"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override { return *out = parent_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override { return parent_ = parent, S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (!closed_) link_.send({{"op", "close"}});
    closed_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** out) override {
    if (!out) return E_POINTER;
    webview_->AddRef();
    *out = webview_;
    return S_OK;
  }

 private:
  ~StandinController() override {
    webview_->Release();
    environment_->Release();
  }

  Link& link_;
  IUnknown* environment_;
  StandinWebView* webview_;
  HWND parent_;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  bool closed_ = false;
};

class StandinEnvironment final : public ComObject<Environment> {
 public:
  bool open() {
    return link_.open([this](const Json& event) { onEvent(event); }, [this](const Json& query) { answerProxy(query); });
  }
  void complete(EnvironmentCompletedHandler* handler) {
    handler->AddRef();
    AddRef();
    link_.post([this, handler] {
      handler->Invoke(S_OK, this);
      handler->Release();
      Release();
    });
  }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, ControllerCompletedHandler* handler) override {
    if (!handler || pending_ || webview_) return E_INVALIDARG;
    handler->AddRef();
    pending_ = handler;
    parent_ = parent;
    AddRef();  // kept until the controller exists, then handed to it
    RECT client{};
    GetClientRect(parent, &client);
    link_.send({{"op", "open"}, {"width", client.right}, {"height", client.bottom}});
    return S_OK;
  }

 private:
  void onEvent(const Json& event) {
    if (event.value("event", "") == "ready" && pending_) {
      webview_ = new StandinWebView(link_);
      webview_->AddRef();
      auto* controller = new StandinController(link_, static_cast<Environment*>(this), webview_, parent_);
      webview_->AddRef();  // the controller's own reference
      pending_->Invoke(S_OK, controller);
      pending_->Release();
      pending_ = nullptr;
      controller->Release();
      return;
    }
    if (webview_) webview_->handle(event);
  }

  // The current user's proxy settings at this moment, for the driver to route a request by.
  void answerProxy(const Json& query) {
    RegistryKey key;
    Json reply = {{"op", "proxy"}, {"id", query.value("id", 0)}, {"enable", 0}, {"server", ""}, {"override", ""}};
    if (!openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE, key)) {
      reply["enable"] = readInteger(key, L"ProxyEnable").value_or(0);
      reply["server"] = readText(key, L"ProxyServer").value_or("");
      reply["override"] = readText(key, L"ProxyOverride").value_or("");
    }
    link_.send(reply);
  }

  Link link_;
  HWND parent_ = nullptr;
  ControllerCompletedHandler* pending_ = nullptr;
  StandinWebView* webview_ = nullptr;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR, IUnknown*, EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  auto* environment = new StandinEnvironment;
  if (!environment->open()) {
    environment->Release();
    return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
  }
  environment->complete(handler);
  environment->Release();  // the pending completion holds its own reference
  return S_OK;
}
