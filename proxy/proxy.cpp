#include "proxy/proxy.h"

#include "settings/settings.h"
#include "win32/registry.h"

namespace {

// Addresses that stay direct while the proxy is on.
constexpr char bypassList[] = "localhost;127.0.0.1;<local>";

}  // namespace

WinError setSystemProxy(const std::string& address) {
  RegistryKey key;
  if (WinError error = openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE, key)) return error;

  if (!config.HasPrev) {
    if (std::optional<uint32_t> enable = readInteger(key, L"ProxyEnable")) config.PrevEnable = *enable;
    if (std::optional<std::string> server = readText(key, L"ProxyServer")) config.PrevServer = *server;
    config.HasPrev = true;
  }

  if (WinError error = writeDword(key, L"ProxyEnable", 1)) return error;
  if (WinError error = writeText(key, L"ProxyServer", address)) return error;
  writeText(key, L"ProxyOverride", bypassList);
  refreshProxySettings();
  return {};
}

WinError clearSystemProxy() {
  RegistryKey key;
  if (WinError error = openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_SET_VALUE, key)) return error;

  writeDword(key, L"ProxyEnable", config.PrevEnable);
  if (!config.PrevServer.empty()) writeText(key, L"ProxyServer", config.PrevServer);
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

  HMODULE wininet = LoadLibraryW(L"wininet.dll");
  if (!wininet) return;
  if (auto setOption = reinterpret_cast<InternetSetOption>(GetProcAddress(wininet, "InternetSetOptionW"))) {
    setOption(nullptr, settingsChanged, nullptr, 0);
    setOption(nullptr, refresh, nullptr, 0);
  }
  FreeLibrary(wininet);
}
