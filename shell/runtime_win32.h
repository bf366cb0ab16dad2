#pragma once
// Finding the browser control's environment: our loader library beside the
// executable if one is there, else the installed runtime.

#include <optional>
#include <string>

#include "shell/webview2_win32.h"

// The installed runtime's versioned folder, from the stable channel's
// registration (machine-wide first, then the current user's).
std::optional<std::wstring> installedRuntimeFolder();

// Starts creating an environment with the given profile folder; the handler
// hears the outcome through this thread's message loop. A failed result means
// no environment can be made and the handler won't be called.
HRESULT createEnvironment(const std::wstring& profileFolder, webview2::EnvironmentCompletedHandler* handler);
