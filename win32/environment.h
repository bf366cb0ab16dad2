#pragma once
// Reading the process's environment.

#include <optional>
#include <string>

// The variable's value; nothing when it is not set.
std::optional<std::wstring> environmentVariable(const wchar_t* name);
