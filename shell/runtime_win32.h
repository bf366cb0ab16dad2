#pragma once
// Finding the browser control's environment: our loader library beside the
// executable if one is there, else the installed runtime.

#include <string>

#include "shell/webview2_win32.h"

// Starts creating an environment with the given profile folder; the handler
// hears the outcome through this thread's message loop. A failed result means
// no environment can be made and the handler won't be called;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) means no runtime was found.
HRESULT createEnvironment(const std::wstring& profileFolder, webview2::EnvironmentCompletedHandler* handler);
