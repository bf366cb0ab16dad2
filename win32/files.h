#pragma once
// The file services the program needs, as plain functions. Paths are UTF-8,
// of any length: one longer than Windows takes as it is reaches the system in
// its \\?\ form.
//
// Virus scanners, search indexers and backup tools open a file the program has
// just written for a moment. A read, replace or rename that another program's
// hold refuses (a sharing or lock violation, or access denied) is tried again
// after a pause that grows by 25 ms each time: up to 13 attempts, 1.95 s of
// pauses in all, as SQLite's Windows layer waits out such a hold. A file that
// stays held through them all fails with an error that isInUse recognises.

#include <cstdint>
#include <string>

#include "win32/error.h"

// How long a file call may wait out another program's hold on the file.
enum class Patience {
  WaitOutHolds,  // as above
  OneAttempt,    // not at all, for an answer that must come at once
};

// The system's temporary folder, with its trailing separator, however long.
std::string temporaryFolder();

// Joins a folder and a name with the system's separator; an empty folder
// gives the name alone, relative to the working directory.
std::string joinPath(const std::string& folder, const std::string& name);

// Creates the folder and any missing parents. False when it doesn't exist afterwards.
bool makeFolders(const std::string& path);

// Reads the whole file into content; on failure content is left as it was.
WinError readWholeFile(const std::string& path, std::string& content, Patience patience = Patience::WaitOutHolds);

// Replaces the file's content all at once: the bytes go to a temporary file
// beside it, are flushed to the disk and then renamed over the file, so a crash
// leaves either the old or the new complete file. On failure the file is as it
// was and the temporary file is gone (its removal waits out a hold as above).
// The milliseconds spent waiting out holds are added to *waited.
WinError replaceFileContent(const std::string& path, const std::string& bytes,
                            Patience patience = Patience::WaitOutHolds, uint32_t* waited = nullptr);

// Renames a file. It never replaces one: a file of the new name makes it fail
// with an error that isNameTaken recognises.
WinError renameFile(const std::string& from, const std::string& to);

// The file or a folder on its path doesn't exist.
bool isMissingFile(WinError error);

// The name a file was to get belongs to another file already.
bool isNameTaken(WinError error);

// Another program kept the file open, or a part of it locked, through every retry.
bool isInUse(WinError error);
