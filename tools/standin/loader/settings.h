/*
 * Keeps the host's settings as plain members: a put method stores its value at once and the
 * matching get method reads it back. Storing tells the driver nothing. Four of the values go
 * further: describe turns them into JSON, and NavigateToString in webview.h sends that along with
 * the page. A value put after that call therefore waits for the next NavigateToString.
 */
#pragma once
// The control's settings the host reads and writes, and what of them the page gets.

#include <windows.h>

#include <string>

#include "give.h"
#include "ledger.h"
#include "link.h"
#include "shell/webview2_win32.h"

namespace standin {

using namespace webview2;

// StandinWebView makes one of these and keeps a reference to it until its own last one is gone.
// The host gets further references through get_Settings, so this object can outlive the webview.
class StandinSettings final : public Counted<Settings3, Settings> {
 public:
  StandinSettings() : Counted("settings") {}

  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) override { return give(v, script_); }
  // The comma stores first and then yields S_OK, so putting a value can't fail. The other put
  // methods work the same way.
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
  // A null agent is stored as empty text, since a wstring can't be assigned from a null pointer.
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR agent) override { return userAgent_ = agent ? agent : L"", S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* v) override { return give(v, acceleratorKeys_); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override { return acceleratorKeys_ = v, S_OK; }

  // What the driver applies at the next top-level navigation.
  Json describe() const {
    // BOOL is an int, so without the casts the JSON would hold numbers. With them a stored 2 goes
    // out as true and 0 as false.
    return {{"devTools", bool(devTools_)}, {"contextMenus", bool(contextMenus_)},
            {"acceleratorKeys", bool(acceleratorKeys_)}, {"zoomControl", bool(zoomControl_)}};
  }

 private:
  // Everything starts on: a host that puts nothing has four trues sent with its page.
  BOOL script_ = TRUE, messages_ = TRUE, dialogs_ = TRUE, statusBar_ = TRUE, devTools_ = TRUE, contextMenus_ = TRUE,
       hostObjects_ = TRUE, zoomControl_ = TRUE, errorPage_ = TRUE, acceleratorKeys_ = TRUE;
  std::wstring userAgent_;
};

}  // namespace standin
