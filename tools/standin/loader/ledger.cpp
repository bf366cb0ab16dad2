/*
 * Keeps the counts behind Counted and the handler lists; entries are never deleted, so report can
 * still name what was left over.
 */
#include "ledger.h"

Ledger& Ledger::books() {
  static Ledger* books = new Ledger;  // outlives every object, static destruction included
  return *books;
}

Ledger::Entry* Ledger::open(std::string kind) {
  auto* entry = new Entry{std::move(kind)};
  entries_.push_back(entry);
  return entry;
}

void Ledger::hold(IUnknown* hostObject) {
  hostObject->AddRef();
  ++held_;
}

void Ledger::letGo(IUnknown* hostObject) {
  // Counted first, as Release may destroy the host's object.
  --held_;
  hostObject->Release();
}

void Ledger::calledFromAnotherThread(std::string call) {
  // Only this list is filled from other threads, so only it is locked.
  std::lock_guard<std::mutex> lock(otherThreadMutex_);
  otherThreadCalls_.push_back(std::move(call));
}

nlohmann::json Ledger::report() const {
  nlohmann::json leaks = nlohmann::json::array(), extra = nlohmann::json::array();
  for (const Entry* entry : entries_) {
    // One name per reference: a controller with two left is listed twice.
    for (LONG i = 0; i < entry->references; ++i) leaks.push_back(entry->kind);
    for (LONG i = 0; i < entry->extraReleases; ++i) extra.push_back(entry->kind);
  }
  std::lock_guard<std::mutex> lock(otherThreadMutex_);
  return {{"objects", entries_.size()}, {"leaks", leaks}, {"extraReleases", extra}, {"handlersHeld", held_},
          {"otherThreadCalls", otherThreadCalls_}};
}
