#pragma once
// A failed Windows call, as the value its caller returns.

#include <string>

struct WinError {
  unsigned long code = 0;  // the Windows error code; 0 means success

  explicit operator bool() const { return code != 0; }
};

// The system's message for the error: US English where the system has one,
// else its default language, without trailing line breaks; "winapi error #N"
// when there is no message for the code. The one place that turns a Windows
// error code into text for the user.
std::string errorText(WinError error);
