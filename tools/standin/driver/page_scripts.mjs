// What runs inside the host's pages: chrome.webview, ExecuteScript, PostWebMessage, accelerator keys.
// Runs first in every document and frame of the host's window: the
// window.chrome.webview the program talks to. Serialised into the page.
export function installWebview(binding) {
  const post = window[binding];
  class WebView extends EventTarget {
    postMessage(value) {
      const json = JSON.stringify(value);
      post(json === undefined ? "null" : json);
    }
  }
  window.chrome = window.chrome || {};
  window.chrome.webview = new WebView();
}

// With the browser's accelerator keys off, the page still gets such a key but
// the browser does nothing with it: the keys the control is known to keep
// while they are on, find (Ctrl+F, F3), print (Ctrl+P), reload (Ctrl+R, F5)
// and zoom (Ctrl+Plus, Ctrl+Minus). Serialised into the page.
export function blockAcceleratorKeys() {
  const withControl = new Set(["f", "p", "r", "+", "=", "-"]);
  const alone = new Set(["F3", "F5"]);
  addEventListener("keydown", (event) => {
    const control = event.ctrlKey || event.metaKey;
    if ((control && withControl.has(event.key.toLowerCase())) || alone.has(event.key)) event.preventDefault();
  }, true);
}

// ExecuteScript in the page: the script's last value as JSON, "null" for none.
export function evaluateScript(script) {
  const json = JSON.stringify(globalThis.eval(script));
  return json === undefined ? "null" : json;
}

// PostWebMessageAsJson in the page.
export function deliverMessage(json) {
  const webview = window.chrome && window.chrome.webview;
  if (webview) webview.dispatchEvent(new MessageEvent("message", { data: JSON.parse(json) }));
}
