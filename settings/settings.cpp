#include "settings/settings.h"

#include "win32/environment.h"
#include "win32/files.h"
#include "win32/random.h"

Config config;

namespace {

std::string settingsPath;

std::string newInstallID() {
  unsigned char bytes[12] = {};
  if (!secureRandom(bytes, sizeof bytes)) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string id = "win-";
  for (unsigned char byte : bytes) {
    id += digits[byte >> 4];
    id += digits[byte & 0x0f];
  }
  return id;
}

}  // namespace

void loadConfig() {
  std::string folder = joinPath(roamingAppDataFolder(), "FenroVPN");
  makeFolders(folder);
  settingsPath = joinPath(folder, "config.json");

  if (std::optional<std::string> text = readWholeFile(settingsPath)) {
    if (!decodeConfig(*text, config)) {
      // Keep the damaged file: it may still hold the user's own proxy values.
      renameFile(settingsPath, settingsPath + ".damaged");
    }
  }
  if (!config.InstallID.empty()) return;

  config.InstallID = newInstallID();
  saveConfig();
}

WinError saveConfig() { return replaceFileContent(settingsPath, encodeConfig(config)); }

const std::string& configPath() { return settingsPath; }
