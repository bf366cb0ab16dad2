#pragma once
// The host's handlers the control holds: for its events, and for calls the driver has yet to answer.

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "ledger.h"
#include "shell/webview2_win32.h"

namespace standin {

using namespace webview2;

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

// Raises an event with a new args object and gives the args back afterwards.
template <class List, class Sender, class Args>
Args* raise(List& handlers, Sender* sender, Args* args) {
  handlers.raise(sender, args);
  return args;
}

}  // namespace standin
