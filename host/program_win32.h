#pragma once
// The running program: the bridge over the settings record, its icon in the
// notification area, and the window while it is open. The icon shows while
// the program runs; the window may close and open again. Closed while
// connected, the window leaves the program in the notification area, still
// watching the connection; closed while not connected, it ends the program,
// as does Quit, which leaves the proxy as it is.

#include <memory>

#include "settings/settings.h"
#include "shell/window.h"

// Runs the program over the loaded settings until it ends: with its window,
// as the user starts it, or without one, from the notification area (/tray),
// until the user opens it. 0.
int runProgram(Settings& settings, std::unique_ptr<Window> window);

// The note a start without the browser control leaves in the temporary folder.
void leaveMissingRuntimeNote();
extern const char missingRuntimeNote[];
