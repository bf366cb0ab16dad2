#pragma once
// Swaps one entry of the system-call table for a stand-in while it lives, so a
// test reaches one failure branch with the real system under every other call:
//   OverrideSystemCall guard(&SystemCalls::setValue, failingSetValue);

#include <type_traits>

#include "win32/system_calls.h"

template <class Call>
class OverrideSystemCall {
 public:
  OverrideSystemCall(Call SystemCalls::*entry, std::type_identity_t<Call> standIn)
      : entry_(entry), previous_(systemCalls.*entry) {
    systemCalls.*entry_ = standIn;
  }
  ~OverrideSystemCall() { systemCalls.*entry_ = previous_; }
  OverrideSystemCall(const OverrideSystemCall&) = delete;
  OverrideSystemCall& operator=(const OverrideSystemCall&) = delete;

 private:
  Call SystemCalls::*entry_;
  Call previous_;
};
