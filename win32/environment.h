#pragma once
// What the process is given by its surroundings: environment variables, the
// user's roaming folder, its own executable and its standard error.

#include <optional>
#include <string>

// The variable's value; nothing when it is not set.
std::optional<std::wstring> environmentVariable(const wchar_t* name);

// The user's roaming application-data folder (UTF-8), as the shell knows it
// (FOLDERID_RoamingAppData, made when missing); the folder APPDATA names only
// when the shell gives none. "" when neither is an absolute path: a relative
// one would put the user's files wherever the program happened to start.
std::string roamingAppDataFolder();

// The running executable's full path.
std::wstring executablePath();

// Writes a line of text (ASCII) to the standard error the program was started
// with. A program of the graphical subsystem gets one only when its starter
// hands it over (a pipe or a file); else the line goes to the console of the
// program that started it, when that has one.
void writeStandardError(const std::string& line);
