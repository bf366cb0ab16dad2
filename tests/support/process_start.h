#pragma once
// Starting a program from a test under Wine on a loaded machine.

#include <windows.h>

#include <cstdio>

// Calls start (a CreateProcessW) and, when Wine failed the start itself,
// calls it again a few times after short pauses: under Wine a new process
// that ends before it is running, as it may while Wine's servers are starved
// by a loaded machine, fails CreateProcessW with ERROR_INTERNAL_ERROR, though
// the program never ran. Any other failure is the answer at once, with its
// error left for GetLastError.
template <typename Start>
bool startRetryingWine(Start start) {
  for (int attempt = 1;; ++attempt) {
    if (start()) return true;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5) return false;
    std::fprintf(stderr, "note: Wine failed a program's start (ERROR_INTERNAL_ERROR); starting it again\n");
    Sleep(250 * attempt);
  }
}
