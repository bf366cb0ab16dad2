#include "proxy/proxy.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "text/ascii.h"
#include "win32/internet_options.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

// Addresses that stay direct while the proxy is on.
constexpr std::string_view ourBypassEntries[] = {"localhost", "127.0.0.1", "<local>"};

// The legacy values the switch changes, in the order a restore writes them:
// ProxyEnable last, so the proxy is on again only once the user's server is back.
constexpr const wchar_t* legacyValues[] = {L"ProxyServer", L"ProxyOverride", L"AutoConfigURL", L"ProxyEnable"};

// A user's whole proxy setting: the legacy values and each connection's options.
struct ProxyState {
  std::vector<SavedValue> values;
  std::vector<SavedConnection> connections;
};

// The user's own bypass entries in their order, then those of ours they lack;
// each entry once, whatever its letter case.
std::string bypassListWithOurs(std::string_view userList) {
  std::vector<std::string_view> entries;
  auto add = [&](std::string_view entry) {
    if (entry.empty()) return;
    for (std::string_view kept : entries) {
      if (equalIgnoringAsciiCase(kept, entry)) return;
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

RegistryValue registryValueOf(const SavedValue& value) { return {value.Present, value.Type, value.Data}; }

RegistryValue dwordValue(uint32_t number) {
  return {true, REG_DWORD, std::string(reinterpret_cast<const char*>(&number), sizeof number)};
}

RegistryValue textValue(const std::string& text) {
  std::wstring wide = toWide(text);
  return {true, REG_SZ, std::string(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(wchar_t))};
}

const SavedValue* findValue(const std::vector<SavedValue>& values, std::string_view name) {
  for (const SavedValue& value : values) {
    if (value.Name == name) return &value;
  }
  return nullptr;
}

bool policyControlsProxy() {
  RegistryKey machine;
  if (!openKey(HKEY_LOCAL_MACHINE, machinePolicyKey, KEY_QUERY_VALUE, machine) &&
      readInteger(machine, L"ProxySettingsPerUser") == 0u) {
    return true;
  }
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    RegistryKey lock;
    if (!openKey(root, lockPolicyKey, KEY_QUERY_VALUE, lock) && readInteger(lock, L"Proxy") == 1u) return true;
  }
  return false;
}

// The proxy setting in force now: every legacy value the switch changes, and
// the options of the LAN connection and of each dial-up entry. A connection
// WinINet can't tell about is left out, and so left alone.
ProxyState readProxyState(const RegistryKey& key) {
  ProxyState state;
  for (const wchar_t* name : legacyValues) {
    RegistryValue value = readValue(key, name);
    state.values.push_back({toUtf8(name), value.present, value.type, value.data});
  }
  std::vector<std::string> connections = dialUpEntries();
  connections.insert(connections.begin(), "");
  for (const std::string& name : connections) {
    ConnectionOptions options;
    if (queryConnectionOptions(name, Flags::AsUserSet, options)) continue;
    state.connections.push_back({name, options.flags, options.server, options.bypass, options.script});
  }
  return state;
}

// The user's setting as the record keeps it. A record from a program that
// kept only ProxyEnable and ProxyServer is put back as that program did: the
// server only when there is one, and the LAN connection to match.
ProxyState savedProxyState(const RegistryKey& key) {
  if (!config.PrevValues.empty() || !config.PrevConnections.empty()) return {config.PrevValues, config.PrevConnections};
  ProxyState state;
  const RegistryValue enable = dwordValue(config.PrevEnable);
  state.values.push_back({"ProxyEnable", true, enable.type, enable.data});
  if (!config.PrevServer.empty()) {
    const RegistryValue server = textValue(config.PrevServer);
    state.values.insert(state.values.begin(), {"ProxyServer", true, server.type, server.data});
  }
  const bool on = config.PrevEnable != 0 && !config.PrevServer.empty();
  state.connections.push_back({"", on ? proxyDirect | proxyManual : proxyDirect,
                               on ? config.PrevServer : readText(key, L"ProxyServer").value_or(""),
                               readText(key, L"ProxyOverride").value_or(""), ""});
  return state;
}

// Keeps the user's setting in the record, with what the switch is about to
// set, and puts it on the disk. ProxyEnable and ProxyServer also go where a
// program that knows only those looks for them. When it can't be saved the
// record stays as it was.
WinError recordSwitch(const ProxyState& now, const std::string& address) {
  const Config before = config;
  if (!config.HasPrev) {
    config.PrevValues = now.values;
    config.PrevConnections = now.connections;
    const SavedValue* enable = findValue(now.values, "ProxyEnable");
    const SavedValue* server = findValue(now.values, "ProxyServer");
    config.PrevEnable = integerOf(registryValueOf(*enable)).value_or(0);
    config.PrevServer = textOf(registryValueOf(*server)).value_or("");
    config.HasPrev = true;
  }
  config.OurServer = address;
  if (config == before) return {};
  WinError error = saveConfig();
  if (error) config = before;
  return error;
}

// The legacy values of the switch. Reports ProxyEnable and ProxyServer.
WinError writeLegacyProxy(const RegistryKey& key, const std::string& address) {
  const std::string bypassList = bypassListWithOurs(readText(key, L"ProxyOverride").value_or(""));
  if (WinError error = writeValue(key, L"ProxyEnable", dwordValue(1))) return error;
  if (WinError error = writeValue(key, L"ProxyServer", textValue(address))) return error;
  writeValue(key, L"ProxyOverride", textValue(bypassList));
  writeValue(key, L"AutoConfigURL", RegistryValue{});
  return {};
}

// The manual proxy alone, for each connection: no automatic detection and no
// script, which would win over it.
void writeConnectionsProxy(const std::vector<SavedConnection>& connections, const std::string& address) {
  for (const SavedConnection& connection : connections) {
    setConnectionOptions(connection.Name, {proxyDirect | proxyManual, address, bypassListWithOurs(connection.Bypass), ""},
                         false);
  }
}

// How a setting went back: a failed ProxyEnable write, and whether every legacy value is back.
struct PutBack {
  WinError enableError;
  bool complete = true;
};

// Puts a whole setting back: each connection's options, then each legacy
// value exactly, since WinINet writes some legacy values from the options in
// a form of its own. Unless ProxyServer is back the proxy goes off rather than
// on at the location.
PutBack writeProxyState(const RegistryKey& key, const ProxyState& state) {
  for (const SavedConnection& connection : state.connections) {
    setConnectionOptions(connection.Name, {connection.Flags, connection.Server, connection.Bypass, connection.Script},
                         true);
  }
  PutBack result;
  bool serverBack = false;
  for (const SavedValue& value : state.values) {
    const std::wstring name = toWide(value.Name);
    const bool enable = value.Name == "ProxyEnable";
    const RegistryValue wanted = enable && !serverBack ? dwordValue(0) : registryValueOf(value);
    WinError error = writeValue(key, name.c_str(), wanted);
    // A value that refuses the write may hold what it should already.
    if (error && readValue(key, name.c_str()) == wanted) error = {};
    if (value.Name == "ProxyServer") serverBack = !error;
    if (enable) result.enableError = error;
    if (error || (enable && !serverBack)) result.complete = false;
  }
  return result;
}

// Whether WinINet now answers with the manual proxy at address alone, for the
// LAN connection.
bool takenByWindows(const std::string& address) {
  ConnectionOptions options;
  if (queryConnectionOptions("", Flags::InForce, options)) return false;
  return (options.flags & proxyManual) && !(options.flags & (proxyScript | proxyDetect)) && options.server == address;
}

// A value's text, with an absent or empty value as ""; nothing for another type.
std::optional<std::string> settingText(const RegistryValue& value) {
  if (!value.present) return "";
  return textOf(value);
}

// Whether a value now says what the switch set (ours), what the record kept,
// or nothing: a restore cut short leaves values of each kind.
bool saysOursOrSaved(const RegistryValue& now, const std::string& ours, const SavedValue* saved) {
  std::optional<std::string> text = settingText(now);
  if (text && (text->empty() || *text == ours)) return true;
  if (!saved) return false;
  const RegistryValue kept = registryValueOf(*saved);
  std::optional<std::string> keptText = settingText(kept);
  return text && keptText ? *text == *keptText : now == kept;
}

// Whether the proxy still says what the switch set, or, after a restore cut
// short, what the record kept. A record without what the switch set counts as ours.
bool stillOurs(const RegistryKey& key) {
  if (config.OurServer.empty()) return true;
  return saysOursOrSaved(readValue(key, L"ProxyServer"), config.OurServer,
                         findValue(config.PrevValues, "ProxyServer")) &&
         saysOursOrSaved(readValue(key, L"AutoConfigURL"), "", findValue(config.PrevValues, "AutoConfigURL"));
}

// After a restore, or where the user's setting is no longer ours to put back.
void forgetSwitch() {
  config.HasPrev = false;
  config.Connected.clear();
  config.PrevValues.clear();
  config.PrevConnections.clear();
  config.OurServer.clear();
  saveConfig();
}

// Undoes a switch cut short: the setting as it was before, and the record
// too. Where a first switch-on's setting doesn't all go back, the record keeps
// the user's setting for a restore to finish.
void putBack(const RegistryKey& key, const ProxyState& before, const Config& recordBefore) {
  const bool complete = writeProxyState(key, before).complete;
  refreshProxySettings();
  if (!complete && !recordBefore.HasPrev) return;
  if (config == recordBefore) return;
  config = recordBefore;
  saveConfig();
}

}  // namespace

SwitchResult setSystemProxy(const std::string& address) {
  RegistryKey key;
  if (WinError error = openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE, key)) {
    return {error};
  }
  if (policyControlsProxy()) return {{}, Refusal::PolicyControlsProxy};

  const Config recordBefore = config;
  const ProxyState before = readProxyState(key);
  if (WinError error = recordSwitch(before, address)) return {error};

  if (WinError error = writeLegacyProxy(key, address)) {
    putBack(key, before, recordBefore);
    return {error};
  }
  writeConnectionsProxy(before.connections, address);
  refreshProxySettings();
  if (!takenByWindows(address)) {
    putBack(key, before, recordBefore);
    return {{}, Refusal::NotTakenByWindows};
  }
  return {};
}

SwitchResult clearSystemProxy() {
  RegistryKey key;
  if (WinError error = openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE, key)) {
    return {error};
  }
  // With no switch on record, the setting in force is the user's own.
  if (!config.HasPrev && config.Connected.empty()) return {};
  if (!stillOurs(key)) {
    forgetSwitch();
    return {{}, Refusal::ChangedSinceSwitch};
  }
  // A ProxyEnable that can't be written leaves the proxy on, so the program
  // stays connected with the user's setting kept for another try.
  if (WinError error = writeProxyState(key, savedProxyState(key)).enableError) return {error};
  forgetSwitch();
  refreshProxySettings();
  return {};
}

void refreshProxySettings() { notifyProxyChanged(); }
