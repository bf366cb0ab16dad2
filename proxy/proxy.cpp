#include "proxy/proxy.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "win32/library.h"
#include "win32/registry.h"

namespace {

// Addresses that stay direct while the proxy is on.
constexpr std::string_view ourBypassEntries[] = {"localhost", "127.0.0.1", "<local>"};

bool sameEntry(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The user's own bypass entries in their order, then those of ours they lack;
// each entry once, whatever its letter case.
std::string bypassListWithOurs(std::string_view userList) {
  std::vector<std::string_view> entries;
  auto add = [&](std::string_view entry) {
    if (entry.empty()) return;
    for (std::string_view kept : entries) {
      if (sameEntry(kept, entry)) return;
    }
    entries.push_back(entry);
  };
  for (size_t start = 0; start <= userList.size();) {
    size_t end = std::min(userList.find(';', start), userList.size());
    add(userList.substr(start, end - start));
    start = end + 1;
  }
  for (std::string_view entry : ourBypassEntries) add(entry);

  std::string list;
  for (std::string_view entry : entries) {
    if (!list.empty()) list += ';';
    list += entry;
  }
  return list;
}

// Reads the user's own values into the saved proxy state and puts it on the
// disk, before anything is switched. When it can't be saved the record stays
// as it was.
WinError recordUserValues(const RegistryKey& key) {
  const Config before = config;
  if (std::optional<uint32_t> enable = readInteger(key, L"ProxyEnable")) config.PrevEnable = *enable;
  if (std::optional<std::string> server = readText(key, L"ProxyServer")) config.PrevServer = *server;
  config.HasPrev = true;
  WinError error = saveConfig();
  if (error) config = before;
  return error;
}

}  // namespace

WinError setSystemProxy(const std::string& address) {
  RegistryKey key;
  if (WinError error = openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE, key)) return error;

  const bool recording = !config.HasPrev;
  if (recording) {
    if (WinError error = recordUserValues(key)) return error;
  }
  const std::string bypassList = bypassListWithOurs(readText(key, L"ProxyOverride").value_or(""));

  if (WinError error = writeDword(key, L"ProxyEnable", 1)) return error;
  if (WinError error = writeText(key, L"ProxyServer", address)) {
    // Nothing else is written yet: with the user's own ProxyEnable back, their
    // setting is in force again.
    if (recording) writeDword(key, L"ProxyEnable", config.PrevEnable);
    return error;
  }
  writeText(key, L"ProxyOverride", bypassList);
  refreshProxySettings();
  return {};
}

WinError clearSystemProxy() {
  RegistryKey key;
  if (WinError error = openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_SET_VALUE, key)) return error;

  // Unless the user's own server is back in ProxyServer it still holds the
  // location's address, so the proxy goes off rather than on at the location.
  const bool serverBack = !config.PrevServer.empty() && !writeText(key, L"ProxyServer", config.PrevServer);
  // A ProxyEnable that can't be written leaves the proxy on, so the program
  // stays connected with the user's values kept for another try.
  if (WinError error = writeDword(key, L"ProxyEnable", serverBack ? config.PrevEnable : 0)) return error;
  config.HasPrev = false;
  config.Connected.clear();
  saveConfig();
  refreshProxySettings();
  return {};
}

void refreshProxySettings() {
  using InternetSetOption = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD length);
  constexpr DWORD settingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
  constexpr DWORD refresh = 37;          // INTERNET_OPTION_REFRESH

  // Kept loaded for the life of the process on purpose: loading it at every change cost most of a connect.
  static const Library wininet(L"wininet.dll");
  static const auto setOption = wininet.function<InternetSetOption>("InternetSetOptionW");
  if (!setOption) return;
  setOption(nullptr, settingsChanged, nullptr, 0);
  setOption(nullptr, refresh, nullptr, 0);
}
