#pragma once
// What the process is given by its surroundings: environment variables, the
// user's roaming folder and its own executable.

#include <optional>
#include <string>

// The variable's value; nothing when it is not set.
std::optional<std::wstring> environmentVariable(const wchar_t* name);

// The folder the APPDATA environment variable names (UTF-8); "" when unset or empty.
std::string roamingAppDataFolder();

// The running executable's full path.
std::wstring executablePath();
