// The driver's events raised to the webview's handlers, and its closing.
#include "webview.h"

#include "event_args.h"

namespace standin {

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

}  // namespace standin
