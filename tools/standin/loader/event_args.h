/*
 * Carries the details of one event to the host's handlers and, for navigations and new windows,
 * the host's answer back. Each object starts with one reference, its creator's. All handlers of an
 * event are passed the same object, and the raise helper returns it afterwards, so that the
 * creator can read cancelled() or handled() before releasing it. Text goes out as a fresh copy for
 * each call, which the caller frees.
 */
#pragma once
// The args objects the control's events hand the host's handlers.

#include <windows.h>

#include <cstdint>
#include <string>

#include "give.h"
#include "ledger.h"
#include "link.h"
#include "shell/webview2_win32.h"
#include "win32/utf16.h"

namespace standin {

using namespace webview2;

class MessageArgs final : public Counted<WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json)
      : Counted("web message args"), source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return giveText(out, source_); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return giveText(out, json_); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    // Parsed without exceptions: broken JSON gives a discarded value, which isn't a string either.
    // The message "hi" in its JSON quotes comes out as hi, while {"a":1} gives null and
    // E_INVALIDARG.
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
  // A field the event lacks falls back to its default: empty text, false or 0.
  explicit NavigationArgs(const Json& event)
      : Counted("navigation starting args"),
        uri_(toWide(event.value("uri", ""))),
        userInitiated_(event.value("userInitiated", false)),
        redirected_(event.value("redirected", false)),
        id_(event.value("navigationId", uint64_t(0))) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return giveText(out, uri_); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return give(out, userInitiated_); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return give(out, redirected_); }
  // The comma drops give's result: out is set to null if there is one, and the answer is E_NOTIMPL
  // either way.
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** out) override { return give(out, (IUnknown*)nullptr), E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return give(out, cancel_); }
  // With several handlers the last one to set it decides, as cancelled() is read after they have
  // run.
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
  // Succeeds with null, as put_NewWindow takes no window.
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

}  // namespace standin
