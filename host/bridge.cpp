#include "host/bridge.h"

#include "proxy/address.h"
#include "proxy/proxy.h"
#include "settings/settings.h"
#include "win32/files.h"

namespace {

constexpr char settingsInUse[] = "Settings file kisi aur program ke use mein hai — thodi der baad try karo.";
constexpr char connectNotSaved[] = "Settings save nahi hui, isliye connect nahi kiya.";
constexpr char disconnectNotSaved[] = "Disconnect ho gaya, lekin settings save nahi hui.";

// A failure in the page's words: the settings file that another program kept
// busy through every retry, else the system's own text.
std::string messageFor(WinError error) { return isInUse(error) ? settingsInUse : errorText(error); }

// Brings the file up to what the program knows: read again when the start
// couldn't read it, saved again when a save failed since, so the next start
// doesn't go by a record this run has moved on from.
WinError catchUpWithTheFile() {
  if (WinError error = rereadConfigIfUnread()) return error;
  return configSaved() ? WinError{} : saveConfig();
}

}  // namespace

LocationAnswer (*locationCheck)(const std::string&, uint16_t, std::chrono::milliseconds) = checkLocation;

std::map<std::string, std::string> goState() {
  catchUpWithTheFile();
  return {{"install_id", config.InstallID}, {"connected", config.Connected}};
}

std::string goConnect(const std::string& host, int64_t port, const std::string& label) {
  if (!isProxyHost(host) || !isProxyPort(port)) return "Location select karo.";
  // A proxy that doesn't answer would stop the user's whole web the moment it is switched on.
  if (locationCheck(host, uint16_t(port), locationAnswerTime) != LocationAnswer::Http) {
    return "Location jawab nahi de rahi — dusri location chuno.";
  }
  if (WinError error = catchUpWithTheFile()) return messageFor(error);
  if (WinError error = setSystemProxy(proxyAddress(host, port))) return messageFor(error);
  config.Connected = label;
  if (saveConfig()) {
    // A record that doesn't name the connection would show "Not connected"
    // at the next start while the proxy points at the location.
    clearSystemProxy();
    return connectNotSaved;
  }
  return "";
}

std::string goDisconnect() {
  if (WinError error = rereadConfigIfUnread()) return messageFor(error);
  if (WinError error = clearSystemProxy()) return messageFor(error);
  // The user's values are back, but the file still says connected until a
  // later call saves it.
  if (!configSaved()) return disconnectNotSaved;
  return "";
}
