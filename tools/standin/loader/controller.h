/*
 * Turns the host's controller calls into messages for the driver, and applies those on size,
 * visibility and background to the control's child window too. Each message leaves through send,
 * which adds the control's number. Events from the driver come in through handle and go on to the
 * webview. The host, the end of the browser process and the last release all close the control
 * through Close, which acts once. Zoom and the controller's own events are refused with E_NOTIMPL.
 */
#pragma once
// The control's controller: its window's size, visibility, focus and background, and its closing.

#include <windows.h>

#include "control_window.h"
#include "give.h"
#include "ledger.h"
#include "link.h"
#include "shell/webview2_win32.h"
#include "webview.h"

namespace standin {

using namespace webview2;

// QueryInterface answers for Controller2, Controller and IUnknown. The object also owns a
// reference to the webview, given back in lastReleased, and destroys the child window it was
// handed.
class StandinController final : public Counted<Controller2, Controller> {
 public:
  // Takes over a reference to the environment, which lives as long as its controller.
  StandinController(int control, IUnknown* environment, StandinWebView* webview, HWND parent, HWND window)
      : Counted("controller"), control_(control), environment_(environment), webview_(webview), parent_(parent),
        window_(window) {}

  void handle(const Json& event) {
    // The webview gets the event first, while it is still open; closing comes after.
    webview_->handle(event);
    // The browser process is gone: its controllers are closed.
    if (event.value("event", "") == "processFailed" && event.value("kind", -1) == browserProcessExited) Close();
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return give(out, visible_); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    visible_ = visible;
    // The window can be gone already, after Close for one; the driver is told all the same.
    // SW_SHOWNA shows it without taking the activation from the host.
    if (IsWindow(window_)) ShowWindow(window_, visible ? SW_SHOWNA : SW_HIDE);
    send({{"op", "visible"}, {"visible", bool(visible)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { return give(out, bounds_); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    bounds_ = bounds;
    if (IsWindow(window_)) {
      // RECT holds edges, not a size: {10, 20, 810, 620} places the window at 10, 20 with 800 x
      // 600.
      SetWindowPos(window_, nullptr, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The driver gets the size along with where the parent's client area now sits on the screen;
    // left and top aren't sent.
    send({{"op", "bounds"}, {"width", bounds.right - bounds.left}, {"height", bounds.bottom - bounds.top},
          {"window", placement(parent_)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override { return give(out, 1.0); }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) override { return E_NOTIMPL; }
  // The zoom factor is dropped and the call still succeeds; get_ZoomFactor goes on answering 1.0.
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
  // Only notes the new parent: the child window isn't moved into it. The driver hears of it with
  // the next bounds or parentMoved message.
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override { return parent_ = parent, S_OK; }
  // The bounds are relative to the parent and stay as they are, but the driver works with screen
  // positions, which have changed.
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    send({{"op", "parentMoved"}, {"window", placement(parent_)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (closed_) return S_OK;
    // Set before anything else, so a Close that comes in while the webview closes or the window is
    // destroyed returns at once.
    closed_ = true;
    webview_->close();
    send({{"op", "close"}});
    if (IsWindow(window_)) DestroyWindow(window_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** out) override {
    if (!out) return E_POINTER;
    // The caller gets a reference of its own and has to release it.
    webview_->AddRef();
    *out = webview_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* out) override { return give(out, background_); }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) override {
    background_ = color;
    // The user data holds the state the window paints from. It reads as null once the window is
    // gone, and then only the driver is told. COLORREF has no alpha, so A goes to the driver
    // alone.
    if (auto* state = reinterpret_cast<ControlWindow*>(GetWindowLongPtrW(window_, GWLP_USERDATA))) {
      state->background = RGB(color.R, color.G, color.B);
      InvalidateRect(window_, nullptr, TRUE);
    }
    send({{"op", "background"}, {"a", color.A}, {"r", color.R}, {"g", color.G}, {"b", color.B}});
    return S_OK;
  }

 private:
  // Called by Counted::Release when the count reaches 0. Close still uses the webview, so the
  // references are given back after it.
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

}  // namespace standin
