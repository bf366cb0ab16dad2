/*
 * Turns the host's calls on the webview into JSON messages to the driver, and takes the driver's
 * answers back through handle. Every message leaves through send, which adds the control's number,
 * the key by which loader.cpp routes events back. Script calls also carry an id, under which their
 * completion handler waits until the answer with the same id comes. Page, script and message calls
 * check the thread first, then the argument, then closed_. Once close has run they return
 * E_UNEXPECTED, and handle ignores what still arrives.
 */
#pragma once
// The control's webview: its calls sent to the driver, the driver's events raised to the host.

#include <windows.h>

#include <string>

#include "give.h"
#include "handlers.h"
#include "ledger.h"
#include "link.h"
#include "settings.h"
#include "shell/webview2_win32.h"
#include "win32/utf16.h"

namespace standin {

using namespace webview2;

// Must be constructed on the host's window thread, because thread_ is taken at construction and
// later calls are measured against it. StandinEnvironment::finishCreation does so, running from
// the link's message loop.
class StandinWebView final : public Counted<WebView> {
 public:
  explicit StandinWebView(int control) : Counted("webview"), control_(control) {}

  // An event from the driver, on the host's thread.
  void handle(const Json& event);
  // As the control does when closed: every handler let go, nothing delivered from now on.
  void close();

  HRESULT STDMETHODCALLTYPE get_Settings(Settings** out) override {
    // The host gets a reference of its own and has to release it. The webview's own reference
    // stays untouched until lastReleased.
    if (!out) return E_POINTER;
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  // This follows the driver, not the host's calls: after NavigateToString it still gives the old
  // source until a sourceChanged event has been handled.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return giveText(out, source_); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    // The thread check comes before anything else, so a call from the wrong thread is booked even
    // when its argument is null, and closed_ is read on the owning thread alone.
    if (fromAnotherThread("NavigateToString")) return RPC_E_WRONG_THREAD;
    if (!html) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    // The settings travel as they are at this moment. S_OK means only that the message was handed
    // to the link; what becomes of the page arrives later as events.
    send({{"op", "navigateToString"}, {"html", toUtf8(html)}, {"settings", settings_->describe()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler* h, EventToken* t) override {
    return navigationStarting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken t) override { return navigationStarting_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) override { return E_NOTIMPL; }
  // The driver's sourceChanged event only updates source_ and is not raised to the host, which
  // reads the result with get_Source.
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
    // The handler comes in as a bare IUnknown, so its real interface has to be asked for before
    // the list can take it.
    ProcessFailedHandler* handler = nullptr;
    // A null handler and one without the interface give the same E_NOINTERFACE. The null test has
    // to stand first, since the second half calls through the pointer.
    if (!h || FAILED(h->QueryInterface(processFailedIid, reinterpret_cast<void**>(&handler)))) return E_NOINTERFACE;
    HRESULT added = processFailed_.add(handler, t);
    // Gives back the reference QueryInterface added, whether or not the list took the handler.
    // Without it the count would stay one too high.
    handler->Release();
    return added;
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken t) override { return processFailed_.remove(t); }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, AddScriptCompletedHandler* h) override {
    // Completed by the scriptAdded event. For a call completed there, handle then sends
    // scriptInPlace, which is when the script takes effect.
    return sendScript("addScript", script, h, addScriptCalls_);
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ExecuteScriptCompletedHandler* h) override {
    // Completed by the scriptResult event, whose JSON text becomes the handler's result.
    return sendScript("executeScript", script, h, executeScriptCalls_);
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (fromAnotherThread("PostWebMessageAsJson")) return RPC_E_WRONG_THREAD;
    if (!json) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    // The JSON goes as a string inside the message and is not parsed here.
    send({{"op", "postWebMessage"}, {"json", toUtf8(json)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (fromAnotherThread("PostWebMessageAsString")) return RPC_E_WRONG_THREAD;
    if (!text) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    // Encoding the text as a JSON string lets both post methods share one op. For example, the two
    // letters hi become four characters, with the quotation marks included.
    send({{"op", "postWebMessage"}, {"json", Json(toUtf8(text)).dump()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* h, EventToken* t) override {
    return webMessageReceived_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) override { return webMessageReceived_.remove(t); }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  // The comma drops the result of give, so the caller gets E_NOTIMPL whatever give returned.
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override { return give(out, UINT32(0)), E_NOTIMPL; }
  // The host is told there is no history to move through, in keeping with GoBack and GoForward,
  // which are not implemented.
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
    // Does nothing when the webview was closed earlier, as closed_ guards it. The settings are
    // released here and not in close, because get_Settings still hands them out after closing.
    close();
    settings_->Release();
  }

  // Taken by value, so the control's number can be added without touching the caller's object.
  void send(Json op) {
    op["control"] = control_;
    link().send(op);
  }

  // The control's objects belong to the thread that made it: a call from any
  // other is refused, as the control refuses it, and goes in the books.
  bool fromAnotherThread(const char* call) {
    // True means refused: the caller must return RPC_E_WRONG_THREAD and do nothing more.
    if (GetCurrentThreadId() == thread_) return false;
    Ledger::books().calledFromAnotherThread(call);
    return true;
  }

  // Both script calls share this path and one id counter, but each has its own list of waiting
  // handlers. If AddScriptToExecuteOnDocumentCreated comes first it gets id 1, and an
  // ExecuteScript after it gets 2.
  template <class Handler>
  HRESULT sendScript(const char* op, LPCWSTR script, Handler* handler, PendingCalls<Handler>& calls) {
    if (fromAnotherThread(op)) return RPC_E_WRONG_THREAD;
    if (!script) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    // Counted up only after the checks, so a refused call uses no id.
    int id = ++nextCall_;
    // Entered before the message goes out, so the handler is already waiting when the answer
    // comes. A null handler is allowed: the script is sent all the same.
    if (handler) calls.add(id, handler);
    send({{"op", op}, {"id", id}, {"script", toUtf8(script)}});
    return S_OK;
  }

  int control_;
  DWORD thread_ = GetCurrentThreadId();
  // Set once by close and never cleared.
  bool closed_ = false;
  // Holds the reference that came with new; lastReleased gives it back.
  StandinSettings* settings_ = new StandinSettings;
  std::wstring source_ = L"about:blank";
  // The first id handed out is 1. An event without an id is read as 0 in handle, which is no
  // call's number.
  int nextCall_ = 0;
  PendingCalls<AddScriptCompletedHandler> addScriptCalls_;
  PendingCalls<ExecuteScriptCompletedHandler> executeScriptCalls_;
  HandlerList<NavigationStartingHandler> navigationStarting_;
  HandlerList<WebMessageReceivedHandler> webMessageReceived_;
  HandlerList<NewWindowRequestedHandler> newWindowRequested_;
  HandlerList<PermissionRequestedHandler> permissionRequested_;
  HandlerList<ProcessFailedHandler> processFailed_;
};

}  // namespace standin
