#include "settings/settings.h"

#include <optional>

#include "host/program_names.h"
#include "win32/environment.h"
#include "win32/files.h"
#include "win32/random.h"
#include "win32/registry.h"
#include "win32/utf16.h"

Config config;

namespace {

std::string settingsPath;

// Why the file at settingsPath must stay as it is for this run; none when
// saves may replace it.
WinError fileLeftAlone;

// The records the file and its copy hold, as far as this run knows: read or
// last saved. Nothing when missing or unknown.
std::optional<Config> fileRecord, copyRecord;

// "win-" and 12 random bytes as 24 lower-case hex digits, high nibble first.
std::string newInstallID() {
  std::string digits = secureRandomHex(12);
  return digits.empty() ? std::string() : "win-" + digits;
}

// Renames a damaged file to the first free name beside it, never over an
// earlier damaged copy: each may still hold the user's own proxy values.
WinError setAside(const std::string& path) {
  for (unsigned copy = 0;; ++copy) {
    std::string name = path + ".damaged" + (copy ? "." + std::to_string(copy) : "");
    WinError error = renameFile(path, name);
    if (!isNameTaken(error)) return error;
  }
}

// The copy's record; nothing when there is none. A copy that isn't a record
// counts as damaged.
struct Copy {
  bool present = false;
  std::optional<Config> record;
};

Copy readCopy() {
  RegistryKey key;
  if (openKey(HKEY_CURRENT_USER, settingsCopyKey, KEY_QUERY_VALUE, key)) return {};
  std::optional<std::string> text = readText(key, toWide(settingsPath).c_str());
  if (!text) return {};
  Config record;
  if (!decodeConfig(*text, record)) return {true, std::nullopt};
  return {true, record};
}

WinError writeCopy(const std::string& text) {
  RegistryKey key;
  if (WinError error = createKey(HKEY_CURRENT_USER, settingsCopyKey, KEY_SET_VALUE, key)) return error;
  if (WinError error = writeText(key, toWide(settingsPath).c_str(), text)) return error;
  return flushKey(key);
}

WinError writeFile(const std::string& text) {
  WinError error = replaceFileContent(settingsPath, text);
  // A settings folder removed while the program runs is made again.
  if (isMissingFile(error) && makeFolders(settingsFolder())) error = replaceFileContent(settingsPath, text);
  return error;
}

}  // namespace

std::string settingsFolder() {
  std::string roaming = roamingAppDataFolder();
  return roaming.empty() ? std::string() : joinPath(roaming, settingsFolderName);
}

WinError readConfig() {
  const std::string folder = settingsFolder();
  settingsPath = folder.empty() ? std::string() : joinPath(folder, "config.json");
  fileLeftAlone = {};
  fileRecord.reset();
  copyRecord.reset();
  // Without a roaming folder there is no file to read and nowhere to save one:
  // never a folder of the same name wherever the program was started.
  if (folder.empty()) return fileLeftAlone = WinError{ERROR_PATH_NOT_FOUND};

  std::string text;
  WinError readError = readWholeFile(settingsPath, text);
  Config record;
  if (!readError && decodeConfig(text, record)) {
    config = record;
    fileRecord = record;
    copyRecord = readCopy().record;
    return {};
  }
  const bool damaged = !readError;
  if (damaged) {
    fileLeftAlone = setAside(settingsPath);
  } else if (!isMissingFile(readError)) {
    fileLeftAlone = readError;
  }

  Copy copy = readCopy();
  if (copy.record) {
    config = *copy.record;
    copyRecord = copy.record;
  }
  if (fileLeftAlone) return fileLeftAlone;
  if ((damaged || copy.present) && !copy.record) return WinError{ERROR_FILE_CORRUPT};
  return {};
}

void loadConfig() {
  readConfig();
  makeFolders(settingsFolder());
  if (config.InstallID.empty()) config.InstallID = newInstallID();
  if (!configSaved()) {
    saveConfig();
  } else if (copyRecord != config) {
    // Only the copy lags, as after a start of an earlier version: the file
    // itself is not rewritten.
    if (!writeCopy(encodeConfig(config))) copyRecord = config;
  }
}

WinError rereadConfigIfUnread() {
  if (fileLeftAlone) readConfig();
  return fileLeftAlone;
}

WinError saveConfig() {
  if (fileLeftAlone) return fileLeftAlone;
  // The copy first: whatever the file holds, its copy holds too, or a later record.
  const std::string text = encodeConfig(config);
  if (WinError error = writeCopy(text)) return error;
  copyRecord = config;
  if (WinError error = writeFile(text)) return error;
  fileRecord = config;
  return {};
}

bool configSaved() { return !fileLeftAlone && fileRecord == config; }

const std::string& configPath() { return settingsPath; }
