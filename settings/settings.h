#pragma once
// The process-wide settings record and its file, FenroVPN\config.json in the
// user's roaming application-data folder. Used only on the window's thread.

#include <string>

#include "settings/config.h"
#include "win32/error.h"

extern Config config;

// Works out the file's path, fills `config` from the file, and makes and saves
// an installation identifier when there is none. A file that isn't JSON is
// kept beside it as config.json.damaged before a fresh record replaces it.
void loadConfig();

// Writes `config` to the path loadConfig worked out. Returns the error of the
// failed write; the record in memory stays as it is either way.
WinError saveConfig();

// The settings file's path, as loadConfig worked it out.
const std::string& configPath();
