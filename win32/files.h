#pragma once
// The file services the program needs, as plain functions. Paths are UTF-8.

#include <optional>
#include <string>

#include "win32/error.h"

// The system's temporary folder, with its trailing separator.
std::string temporaryFolder();

// Joins a folder and a name with the system's separator; an empty folder
// gives the name alone, relative to the working directory.
std::string joinPath(const std::string& folder, const std::string& name);

// Creates the folder and any missing parents. False when it doesn't exist afterwards.
bool makeFolders(const std::string& path);

// The whole file, or nothing when it can't be read.
std::optional<std::string> readWholeFile(const std::string& path);

// Replaces the file's content all at once: the bytes go to a temporary file
// beside it, are flushed to the disk and then renamed over the file, so a crash
// leaves either the old or the new complete file. Returns the error of the
// step that failed.
WinError replaceFileContent(const std::string& path, const std::string& bytes);

// Renames a file, replacing any file of the new name.
bool renameFile(const std::string& from, const std::string& to);
