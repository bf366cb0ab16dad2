#pragma once
// The process-wide settings record and its file, FenroVPN\config.json in the
// user's roaming application-data folder. Used only on the window's thread.

#include <string>

#include "settings/config.h"
#include "win32/error.h"

extern Config config;

// Works out the file's path and fills `config` from the file, writing nothing
// but the setting aside of a damaged file.
//
// A file that may hold the user's own proxy values is never written over: one
// that isn't JSON is set aside under the first free name of config.json.damaged,
// config.json.damaged.1, .2, … When it can't be set aside, or the file exists
// but can't be read, the program goes on with the record in memory and leaves
// the file to the next start.
void readConfig();

// Reads the file as readConfig does, then makes the settings folder and makes
// and saves an installation identifier when there is none; so a damaged file
// that was set aside is replaced by a fresh record.
void loadConfig();

// Writes `config` to the path loadConfig worked out. On failure the record in
// memory stays as it is and the error says why; a file that loadConfig had to
// leave alone makes every save fail with the error that made it do so.
WinError saveConfig();

// The settings file's path, as loadConfig worked it out.
const std::string& configPath();
