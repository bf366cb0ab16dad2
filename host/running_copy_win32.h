#pragma once
// Other running copies of the program, found by their window.

#include <windows.h>

// Closes every other copy's window the normal way, as its close button would,
// and waits up to `timeout` milliseconds in all for those copies to end. True
// when none is left running.
bool closeRunningCopies(DWORD timeout);
