#pragma once
// Tiny COM helpers: this thread's apartment, a counted reference, and a
// handler object that forwards its Invoke to a function.

#include <windows.h>
#include <unknwn.h>

#include <functional>
#include <utility>

#include "shell/webview2_win32.h"

// This thread in a single-threaded COM apartment, as the browser control
// needs, for as long as the owner lives.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

  // False when COM failed or the thread is already in a multithreaded
  // apartment (RPC_E_CHANGED_MODE), where the control can't be created.
  explicit operator bool() const { return SUCCEEDED(result_); }

 private:
  HRESULT result_;
};

// Holds one reference to a COM object and releases it when it goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  // Takes a reference the caller already owns.
  void adopt(T* object) {
    reset();
    object_ = object;
  }
  // Adds a reference of our own.
  void share(T* object) {
    if (object) object->AddRef();
    adopt(object);
  }
  void reset() {
    if (object_) object_->Release();
    object_ = nullptr;
  }
  T** receive() {
    reset();
    return &object_;
  }
  // Takes the object's interface T; false, and empty, when it doesn't offer it.
  bool queryFrom(IUnknown* object) {
    reset();
    if (object && FAILED(object->QueryInterface(webview2::iidOf<T>(), reinterpret_cast<void**>(&object_)))) {
      object_ = nullptr;
    }
    return object_ != nullptr;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// Reference counting and QueryInterface for an object that implements one
// interface of the control's.
template <class Interface>
class ComObject : public Interface {
 public:
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, webview2::iidOf<Interface>())) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }

 private:
  LONG references_ = 1;
};

// A handler the control calls back, forwarding Invoke to a function; the
// function's signature is that of the interface's Invoke.
template <class Interface, class Invoke = decltype(&Interface::Invoke)>
class Callback;

template <class Interface, class Owner, class... Args>
class Callback<Interface, HRESULT (STDMETHODCALLTYPE Owner::*)(Args...)> final : public ComObject<Interface> {
 public:
  template <class Function>
  explicit Callback(Function&& invoke) : invoke_(std::forward<Function>(invoke)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return invoke_(args...); }

 private:
  std::function<HRESULT(Args...)> invoke_;
};

// Calls a handler-taking method with a new handler and drops our own reference,
// so the control's reference is the only one left.
template <class Interface, class Method, class Function>
HRESULT withCallback(Method&& method, Function&& invoke) {
  auto* handler = new Callback<Interface>(std::forward<Function>(invoke));
  HRESULT result = method(static_cast<Interface*>(handler));
  handler->Release();
  return result;
}

// A text handed out by the control, freed with CoTaskMemFree.
class CoText {
 public:
  CoText() = default;
  CoText(const CoText&) = delete;
  CoText& operator=(const CoText&) = delete;
  ~CoText() { CoTaskMemFree(text_); }

  LPWSTR* receive() { return &text_; }
  std::wstring str() const { return text_ ? text_ : L""; }

 private:
  LPWSTR text_ = nullptr;
};
