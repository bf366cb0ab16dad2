#pragma once
// The one loop that dispatches this thread's window messages.

#include <windows.h>

#include <functional>

// Dispatches this thread's messages until `done` says so, the window is gone
// or the thread is asked to quit. A quit met here is posted again, for the
// loop outside this one to end by too.
void pumpMessages(HWND window, const std::function<bool()>& done);
