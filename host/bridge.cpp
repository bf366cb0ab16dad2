#include "host/bridge.h"

#include "proxy/address.h"
#include "proxy/proxy.h"
#include "settings/settings.h"

std::map<std::string, std::string> goState() {
  return {{"install_id", config.InstallID}, {"connected", config.Connected}};
}

std::string goConnect(const std::string& host, int64_t port, const std::string& label) {
  if (!isProxyHost(host) || !isProxyPort(port)) return "Location select karo.";
  if (WinError error = setSystemProxy(proxyAddress(host, port))) return errorText(error);
  config.Connected = label;
  saveConfig();
  return "";
}

std::string goDisconnect() {
  if (WinError error = clearSystemProxy()) return errorText(error);
  return "";
}
