#pragma once
// The process-wide settings record and its file, FenroVPN\config.json in the
// user's roaming application-data folder, with a copy in the registry. Used
// by one thread at a time: while the window is open, the thread the bound
// functions run on.

#include <string>

#include "settings/config.h"
#include "win32/error.h"

extern Config config;

// Under HKEY_CURRENT_USER: one text value for each settings file, named by the
// file's path and holding the record as the file holds it. Every save writes
// it before the file, so a settings folder that is damaged or removed doesn't
// take the user's own proxy values with it.
inline constexpr wchar_t settingsCopyKey[] = L"Software\\FenroVPN\\Settings";

// Works out the file's path and fills `config` from the file, writing nothing
// but the setting aside of a damaged file.
//
// A file that may hold the user's own proxy values is never written over: one
// that isn't JSON is set aside under the first free name of config.json.damaged,
// config.json.damaged.1, .2, … A file that is missing or was set aside gives
// way to the registry's copy. When the file can't be set aside, or exists but
// can't be read, the program goes on with the copy (or the record in memory)
// and saves nothing over the file until it has been read.
//
// Returns why the record may not be the one last saved: the error that kept
// the file from being read, or ERROR_FILE_CORRUPT for a damaged file with no
// copy to go by. No error for a file read, or a missing file with its copy
// read or none at all (nothing was ever saved here).
WinError readConfig();

// Reads the file as readConfig does, then makes the settings folder, makes an
// installation identifier when there is none, and saves the record when the
// file doesn't hold it (a fresh identifier, or a record from the copy). The
// copy is brought up to date when only it lags.
void loadConfig();

// For a record readConfig couldn't read: reads it again, as the start did.
// Returns the error that still keeps the file from being read; none once it
// has been, or when it was.
WinError rereadConfigIfUnread();

// Writes `config` to its copy in the registry, flushed to the disk, then to
// the file the durable way; a folder that went missing is made again. On
// failure the record in memory stays as it is and the error says why; a file
// that readConfig had to leave alone makes every save fail with the error that
// made it do so.
WinError saveConfig();

// True when the settings file holds the record in memory, as read or saved.
bool configSaved();

// The folder the settings file goes in, FenroVPN in the user's roaming folder;
// "" when there is no roaming folder, and then readConfig and every save fail.
std::string settingsFolder();

// The settings file's path, as loadConfig worked it out.
const std::string& configPath();
