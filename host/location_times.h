#pragma once
// goCheck: how fast a location's proxy answers, for the page to show beside
// each location before the user chooses one. It asks as the connect's check
// does (the same tunnel request, the same time allowed) and touches nothing
// else, so the window runs it apart from the calls in order: a connect never
// waits for a check, nor a check for a connect.

#include <cstdint>
#include <string>

#include "shell/bind.h"

// What a location answers when it doesn't forward.
inline constexpr int64_t locationDoesNotForward = -1;

// The time from the check's start to the location's 2xx status line, in
// whole milliseconds (0 or more), or locationDoesNotForward. A host or port
// goConnect wouldn't take is refused, and nothing is asked.
CallResult locationTime(const std::string& host, int64_t port);
