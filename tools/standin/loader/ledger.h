#pragma once
// The stand-in's books on references: every object it hands out and every
// host object (handler) it holds. An object is never freed, so a release after
// its last one is caught as well as a reference never given back. The books
// are read once the host is done, when its process ends.

#include <windows.h>
#include <unknwn.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/webview2_win32.h"

class Ledger {
 public:
  struct Entry {
    std::string kind;
    LONG references = 1;
    LONG extraReleases = 0;
  };

  // The one set of books of this process.
  static Ledger& books();

  Entry* open(std::string kind);
  void hold(IUnknown* hostObject);
  void letGo(IUnknown* hostObject);
  // A call the host made from a thread other than the control's; from any thread.
  void calledFromAnotherThread(std::string call);

  // {objects, leaks: [kind...], extraReleases: [kind...], handlersHeld, otherThreadCalls: [call...]}
  nlohmann::json report() const;

 private:
  mutable std::mutex otherThreadMutex_;
  std::vector<std::string> otherThreadCalls_;
  std::vector<Entry*> entries_;
  long held_ = 0;
};

// Reference counting and QueryInterface for one of the stand-in's objects:
// it answers for Interface and for each of the interfaces Interface derives
// from that are named in Also.
template <class Interface, class... Also>
class Counted : public Interface {
 public:
  explicit Counted(std::string kind) : entry_(Ledger::books().open(std::move(kind))) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, webview2::iidOf<Interface>()) ||
        (IsEqualIID(iid, webview2::iidOf<Also>()) || ...)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++entry_->references); }
  ULONG STDMETHODCALLTYPE Release() override {
    if (entry_->references == 0) {
      ++entry_->extraReleases;
      return 0;
    }
    if (--entry_->references == 0) lastReleased();
    return ULONG(entry_->references);
  }

 protected:
  virtual ~Counted() = default;
  // Gives back what this object holds, once nobody holds it.
  virtual void lastReleased() {}

 private:
  Ledger::Entry* entry_;
};
