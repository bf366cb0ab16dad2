// Our stand-in for the browser control's loader library, for tests and
// `make run` only: it implements the interfaces the window shell uses and
// forwards them over a Link to the Node driver, which shows the page in
// Chromium. Every handler the host registered is called on the host's
// window thread, from its message loop. It keeps books on every reference
// (ledger.h) and reports them to the driver when the process ends.
#include <windows.h>

#include <cstdlib>
#include <map>
#include <string>

#include "ledger.h"
#include "link.h"
#include "names.h"
#include "shell/webview2_win32.h"
#include "win32/internet_options.h"
#include "win32/utf16.h"

using namespace webview2;

namespace {

constexpr wchar_t controlWindowClass[] = L"FenroStandinControl";

Link& link() {
  static Link* line = new Link;  // one line to the driver for the whole process
  return *line;
}

LPWSTR coText(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

HRESULT giveText(LPWSTR* out, const std::wstring& text) {
  if (!out) return E_POINTER;
  return (*out = coText(text)) ? S_OK : E_OUTOFMEMORY;
}

template <class Value>
HRESULT give(Value* out, Value value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// WinINet's options of the LAN connection at this moment, asked from inside
// the program's process as the real control's network service asks them, for
// the driver to route a request by with Chromium's order. A WinINet that can't
// answer leaves the request direct.
void answerProxy(const Json& query) {
  Json reply = {{"op", "proxy"}, {"id", query.value("id", 0)}, {"flags", 1}, {"server", ""}, {"bypass", ""}, {"script", ""}};
  ConnectionOptions options;
  if (!queryConnectionOptions("", Flags::InForce, options)) {
    reply["flags"] = options.flags;
    reply["server"] = options.server;
    reply["bypass"] = options.bypass;
    reply["script"] = options.script;
  }
  link().send(reply);
}

// The client area's top-left corner on the screen, and Wine's X11 window of
// the top-level window, for the driver to place Chromium's window at a display.
Json placement(HWND parent) {
  POINT origin{};
  ClientToScreen(parent, &origin);
  RECT client{};
  GetClientRect(parent, &client);
  auto x11 = reinterpret_cast<uintptr_t>(GetPropW(GetAncestor(parent, GA_ROOT), L"__wine_x11_whole_window"));
  return {{"x", origin.x}, {"y", origin.y}, {"width", client.right}, {"height", client.bottom}, {"x11Window", x11}};
}

// Handlers registered with add_*, by token. Once closed it holds none and takes none.
template <class Handler>
class HandlerList {
 public:
  HRESULT add(Handler* handler, EventToken* token) {
    if (!handler || !token) return E_POINTER;
    if (closed_) return E_UNEXPECTED;
    Ledger::books().hold(handler);
    token->value = ++next_;
    handlers_[token->value] = handler;
    return S_OK;
  }
  HRESULT remove(EventToken token) {
    auto found = handlers_.find(token.value);
    if (found == handlers_.end()) return S_OK;
    Handler* handler = found->second;
    handlers_.erase(found);
    Ledger::books().letGo(handler);
    return S_OK;
  }
  void close() {
    closed_ = true;
    auto handlers = std::move(handlers_);
    handlers_.clear();
    for (auto& [token, handler] : handlers) Ledger::books().letGo(handler);
  }
  template <class Sender, class Args>
  void raise(Sender* sender, Args* args) {
    auto handlers = handlers_;
    for (auto& [token, handler] : handlers) {
      if (handlers_.count(token)) handler->Invoke(sender, args);
    }
  }

 private:
  bool closed_ = false;
  int64_t next_ = 0;
  std::map<int64_t, Handler*> handlers_;
};

// Completion handlers of calls the driver has yet to answer, by call number.
template <class Handler>
class PendingCalls {
 public:
  void add(int id, Handler* handler) {
    Ledger::books().hold(handler);
    handlers_[id] = handler;
  }
  // Runs the handler of call id, if it is still waiting; false if not.
  bool complete(int id, HRESULT result, const std::wstring& text) {
    auto found = handlers_.find(id);
    if (found == handlers_.end()) return false;
    Handler* handler = found->second;
    handlers_.erase(found);
    handler->Invoke(result, text.c_str());
    Ledger::books().letGo(handler);
    return true;
  }
  // Drops every waiting handler uncalled, as a closed control does.
  void drop() {
    auto handlers = std::move(handlers_);
    handlers_.clear();
    for (auto& [id, handler] : handlers) Ledger::books().letGo(handler);
  }

 private:
  std::map<int, Handler*> handlers_;
};

class StandinSettings final : public Counted<Settings3, Settings> {
 public:
  StandinSettings() : Counted("settings") {}

  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) override { return give(v, script_); }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return script_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) override { return give(v, messages_); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return messages_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) override { return give(v, dialogs_); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return dialogs_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) override { return give(v, statusBar_); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return statusBar_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) override { return give(v, devTools_); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return devTools_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) override { return give(v, contextMenus_); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return contextMenus_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* v) override { return give(v, hostObjects_); }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return hostObjects_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* v) override { return give(v, zoomControl_); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return zoomControl_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* v) override { return give(v, errorPage_); }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override { return errorPage_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* out) override { return giveText(out, userAgent_); }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR agent) override { return userAgent_ = agent ? agent : L"", S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* v) override { return give(v, acceleratorKeys_); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override { return acceleratorKeys_ = v, S_OK; }

  // What the driver applies at the next top-level navigation.
  Json describe() const {
    return {{"devTools", bool(devTools_)}, {"contextMenus", bool(contextMenus_)},
            {"acceleratorKeys", bool(acceleratorKeys_)}, {"zoomControl", bool(zoomControl_)}};
  }

 private:
  BOOL script_ = TRUE, messages_ = TRUE, dialogs_ = TRUE, statusBar_ = TRUE, devTools_ = TRUE, contextMenus_ = TRUE,
       hostObjects_ = TRUE, zoomControl_ = TRUE, errorPage_ = TRUE, acceleratorKeys_ = TRUE;
  std::wstring userAgent_;
};

class MessageArgs final : public Counted<WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json)
      : Counted("web message args"), source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return giveText(out, source_); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return giveText(out, json_); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    Json value = Json::parse(toUtf8(json_), nullptr, false);
    if (!value.is_string()) {
      if (out) *out = nullptr;
      return E_INVALIDARG;
    }
    return giveText(out, toWide(value.get<std::string>()));
  }

 private:
  std::wstring source_, json_;
};

class NavigationArgs final : public Counted<NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(const Json& event)
      : Counted("navigation starting args"),
        uri_(toWide(event.value("uri", ""))),
        userInitiated_(event.value("userInitiated", false)),
        redirected_(event.value("redirected", false)),
        id_(event.value("navigationId", uint64_t(0))) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return giveText(out, uri_); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return give(out, userInitiated_); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return give(out, redirected_); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** out) override { return give(out, (IUnknown*)nullptr), E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return give(out, cancel_); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override { return cancel_ = cancel, S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return give(out, UINT64(id_)); }
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  BOOL userInitiated_, redirected_;
  uint64_t id_;
  BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public Counted<NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : Counted("new window args"), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return giveText(out, uri_); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(IUnknown** out) override { return give(out, (IUnknown*)nullptr); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override { return handled_ = handled, S_OK; }
  bool handled() const { return handled_; }

 private:
  std::wstring uri_;
  BOOL handled_ = FALSE;
};

class ProcessFailedArgs final : public Counted<ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(int kind) : Counted("process failed args"), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) override { return give(out, kind_); }

 private:
  int kind_;
};

// Raises an event with a new args object and gives the args back afterwards.
template <class List, class Sender, class Args>
Args* raise(List& handlers, Sender* sender, Args* args) {
  handlers.raise(sender, args);
  return args;
}

class StandinWebView final : public Counted<WebView> {
 public:
  explicit StandinWebView(int control) : Counted("webview"), control_(control) {}

  // An event from the driver, on the host's thread.
  void handle(const Json& event);
  // As the control does when closed: every handler let go, nothing delivered from now on.
  void close();

  HRESULT STDMETHODCALLTYPE get_Settings(Settings** out) override {
    if (!out) return E_POINTER;
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return giveText(out, source_); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    if (fromAnotherThread("NavigateToString")) return RPC_E_WRONG_THREAD;
    if (!html) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    send({{"op", "navigateToString"}, {"html", toUtf8(html)}, {"settings", settings_->describe()}});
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
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* h, EventToken* t) override {
    ProcessFailedHandler* handler = nullptr;
    if (!h || FAILED(h->QueryInterface(processFailedIid, reinterpret_cast<void**>(&handler)))) return E_NOINTERFACE;
    HRESULT added = processFailed_.add(handler, t);
    handler->Release();
    return added;
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken t) override { return processFailed_.remove(t); }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, AddScriptCompletedHandler* h) override {
    return sendScript("addScript", script, h, addScriptCalls_);
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ExecuteScriptCompletedHandler* h) override {
    return sendScript("executeScript", script, h, executeScriptCalls_);
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (fromAnotherThread("PostWebMessageAsJson")) return RPC_E_WRONG_THREAD;
    if (!json) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    send({{"op", "postWebMessage"}, {"json", toUtf8(json)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (fromAnotherThread("PostWebMessageAsString")) return RPC_E_WRONG_THREAD;
    if (!text) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    send({{"op", "postWebMessage"}, {"json", Json(toUtf8(text)).dump()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* h, EventToken* t) override {
    return webMessageReceived_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) override { return webMessageReceived_.remove(t); }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override { return give(out, UINT32(0)), E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override { return give(out, BOOL(FALSE)); }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override { return give(out, BOOL(FALSE)); }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler* h, EventToken* t) override {
    return newWindowRequested_.add(h, t);
  }

 private:
  void lastReleased() override {
    close();
    settings_->Release();
  }

  void send(Json op) {
    op["control"] = control_;
    link().send(op);
  }

  // The control's objects belong to the thread that made it: a call from any
  // other is refused, as the control refuses it, and goes in the books.
  bool fromAnotherThread(const char* call) {
    if (GetCurrentThreadId() == thread_) return false;
    Ledger::books().calledFromAnotherThread(call);
    return true;
  }

  template <class Handler>
  HRESULT sendScript(const char* op, LPCWSTR script, Handler* handler, PendingCalls<Handler>& calls) {
    if (fromAnotherThread(op)) return RPC_E_WRONG_THREAD;
    if (!script) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    int id = ++nextCall_;
    if (handler) calls.add(id, handler);
    send({{"op", op}, {"id", id}, {"script", toUtf8(script)}});
    return S_OK;
  }

  int control_;
  DWORD thread_ = GetCurrentThreadId();
  bool closed_ = false;
  StandinSettings* settings_ = new StandinSettings;
  std::wstring source_ = L"about:blank";
  int nextCall_ = 0;
  PendingCalls<AddScriptCompletedHandler> addScriptCalls_;
  PendingCalls<ExecuteScriptCompletedHandler> executeScriptCalls_;
  HandlerList<NavigationStartingHandler> navigationStarting_;
  HandlerList<WebMessageReceivedHandler> webMessageReceived_;
  HandlerList<NewWindowRequestedHandler> newWindowRequested_;
  HandlerList<PermissionRequestedHandler> permissionRequested_;
  HandlerList<ProcessFailedHandler> processFailed_;
};

void StandinWebView::handle(const Json& event) {
  if (closed_) return;
  std::string kind = event.value("event", "");
  if (kind == "navigationStarting") {
    auto* args = raise(navigationStarting_, this, new NavigationArgs(event));
    bool cancel = args->cancelled();
    args->Release();
    send({{"op", "navigationDecision"}, {"nav", event.value("nav", 0)}, {"cancel", cancel}});
  } else if (kind == "sourceChanged") {
    source_ = toWide(event.value("source", ""));
  } else if (kind == "newWindow") {
    auto* args = raise(newWindowRequested_, this, new NewWindowArgs(toWide(event.value("uri", ""))));
    bool handled = args->handled();
    args->Release();
    send({{"op", "newWindowDecision"}, {"nav", event.value("nav", 0)}, {"handled", handled}});
  } else if (kind == "webMessage") {
    raise(webMessageReceived_, this,
          new MessageArgs(toWide(event.value("source", "")), toWide(event.value("json", "null"))))
        ->Release();
  } else if (kind == "scriptAdded") {
    // The script goes into place only now that the host has had its answer,
    // so a document the host created before waiting for it goes without.
    int id = event.value("id", 0);
    if (addScriptCalls_.complete(id, S_OK, std::to_wstring(id))) send({{"op", "scriptInPlace"}, {"id", id}});
  } else if (kind == "scriptResult") {
    executeScriptCalls_.complete(event.value("id", 0), S_OK, toWide(event.value("json", "null")));
  } else if (kind == "processFailed") {
    raise(processFailed_, this, new ProcessFailedArgs(event.value("kind", 0)))->Release();
  }
}

void StandinWebView::close() {
  if (closed_) return;
  closed_ = true;
  navigationStarting_.close();
  webMessageReceived_.close();
  newWindowRequested_.close();
  permissionRequested_.close();
  processFailed_.close();
  addScriptCalls_.drop();
  executeScriptCalls_.drop();
}

// The child window the control puts into its parent, as the real one does
// before its creation completes; it paints the control's default background.
struct ControlWindow {
  COLORREF background = RGB(255, 255, 255);
};

class StandinController final : public Counted<Controller2, Controller> {
 public:
  // Takes over a reference to the environment, which lives as long as its controller.
  StandinController(int control, IUnknown* environment, StandinWebView* webview, HWND parent, HWND window)
      : Counted("controller"), control_(control), environment_(environment), webview_(webview), parent_(parent),
        window_(window) {}

  void handle(const Json& event) {
    webview_->handle(event);
    // The browser process is gone: its controllers are closed.
    if (event.value("event", "") == "processFailed" && event.value("kind", -1) == browserProcessExited) Close();
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return give(out, visible_); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    visible_ = visible;
    if (IsWindow(window_)) ShowWindow(window_, visible ? SW_SHOWNA : SW_HIDE);
    send({{"op", "visible"}, {"visible", bool(visible)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { return give(out, bounds_); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    bounds_ = bounds;
    if (IsWindow(window_)) {
      SetWindowPos(window_, nullptr, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    send({{"op", "bounds"}, {"width", bounds.right - bounds.left}, {"height", bounds.bottom - bounds.top},
          {"window", placement(parent_)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override { return give(out, 1.0); }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double) override { return put_Bounds(bounds); }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override {
    send({{"op", "focus"}});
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
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override { return give(out, parent_); }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override { return parent_ = parent, S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    send({{"op", "parentMoved"}, {"window", placement(parent_)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (closed_) return S_OK;
    closed_ = true;
    webview_->close();
    send({{"op", "close"}});
    if (IsWindow(window_)) DestroyWindow(window_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** out) override {
    if (!out) return E_POINTER;
    webview_->AddRef();
    *out = webview_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* out) override { return give(out, background_); }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) override {
    background_ = color;
    if (auto* state = reinterpret_cast<ControlWindow*>(GetWindowLongPtrW(window_, GWLP_USERDATA))) {
      state->background = RGB(color.R, color.G, color.B);
      InvalidateRect(window_, nullptr, TRUE);
    }
    send({{"op", "background"}, {"a", color.A}, {"r", color.R}, {"g", color.G}, {"b", color.B}});
    return S_OK;
  }

 private:
  void lastReleased() override {
    Close();  // a controller nobody holds closes its control
    webview_->Release();
    environment_->Release();
  }

  void send(Json op) {
    op["control"] = control_;
    link().send(op);
  }

  int control_;
  IUnknown* environment_;
  StandinWebView* webview_;
  HWND parent_;
  HWND window_;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  Color background_{255, 255, 255, 255};
  bool closed_ = false;
};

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
