#pragma once
// The process-wide settings record and its file, FenroVPN\config.json in the
// user's roaming application-data folder. Used only on the window's thread.

#include <string>

#include "settings/config.h"

extern Config config;

// Works out the file's path and fills `config` from the file, writing nothing
// else. A file that isn't JSON is kept beside it as config.json.damaged.
void readConfig();

// Reads the file as readConfig does, then makes the settings folder and makes
// and saves an installation identifier when there is none; so a damaged file
// is replaced by a fresh record.
void loadConfig();

// Writes `config` to the path loadConfig worked out; a failure is ignored and
// the record in memory stays as it is.
void saveConfig();

// The settings file's path, as loadConfig worked it out.
const std::string& configPath();
