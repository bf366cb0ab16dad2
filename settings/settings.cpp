#include "settings/settings.h"

#include "win32/environment.h"
#include "win32/files.h"
#include "win32/random.h"

Config config;

namespace {

std::string settingsPath;

// Why the file at settingsPath must stay as it is for this run; none when
// saves may replace it.
WinError fileLeftAlone;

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

std::string settingsFolder() { return joinPath(roamingAppDataFolder(), "FenroVPN"); }

}  // namespace

void readConfig() {
  settingsPath = joinPath(settingsFolder(), "config.json");
  fileLeftAlone = {};

  std::string text;
  if (WinError error = readWholeFile(settingsPath, text)) {
    if (!isMissingFile(error)) fileLeftAlone = error;
  } else if (!decodeConfig(text, config)) {
    fileLeftAlone = setAside(settingsPath);
  }
}

void loadConfig() {
  readConfig();
  makeFolders(settingsFolder());
  if (!config.InstallID.empty()) return;

  config.InstallID = newInstallID();
  saveConfig();
}

WinError saveConfig() {
  if (fileLeftAlone) return fileLeftAlone;
  return replaceFileContent(settingsPath, encodeConfig(config));
}

const std::string& configPath() { return settingsPath; }
