#include "proxy/proxy.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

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

// A connection's flags of each part: the manual proxy (with the direct flag
// beside it) and the setup script with automatic detection.
constexpr uint32_t manualFlags = proxyDirect | proxyManual, scriptFlags = proxyScript | proxyDetect;

// A user's whole proxy setting: the legacy values and each connection's options.
struct ProxyState {
  std::vector<SavedValue> values;
  std::vector<SavedConnection> connections;
};

std::string_view trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The entries of a list as WinINet reads it: split at ';', each trimmed of
// white space, empty ones left out.
std::vector<std::string_view> entriesOf(std::string_view list) {
  std::vector<std::string_view> entries;
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(';', start), list.size());
    std::string_view entry = trimmed(list.substr(start, end - start));
    if (!entry.empty()) entries.push_back(entry);
    start = end + 1;
  }
  return entries;
}

// The user's own bypass entries in their order, then those of ours they lack;
// each entry once, whatever its letter case.
std::string bypassListWithOurs(std::string_view userList) {
  std::vector<std::string_view> entries;
  auto add = [&](std::string_view entry) {
    for (std::string_view kept : entries) {
      if (equalIgnoringAsciiCase(kept, entry)) return;
    }
    entries.push_back(entry);
  };
  for (std::string_view entry : entriesOf(userList)) add(entry);
  for (std::string_view entry : ourBypassEntries) add(entry);

  std::string list;
  for (std::string_view entry : entries) {
    if (!list.empty()) list += ';';
    list += entry;
  }
  return list;
}

// Two bypass lists WinINet reads alike: the same entries, in any order, of
// any letter case. A WinINet that keeps a connection's list apart from the
// legacy value may hold ours in either order.
bool sameBypassList(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> left = entriesOf(a), right = entriesOf(b);
  auto within = [](const std::vector<std::string_view>& entries, const std::vector<std::string_view>& list) {
    return std::all_of(entries.begin(), entries.end(), [&](std::string_view entry) {
      return std::any_of(list.begin(), list.end(), [&](std::string_view other) { return equalIgnoringAsciiCase(entry, other); });
    });
  };
  return within(left, right) && within(right, left);
}

// A proxy address's host and port; nothing for a text that isn't one.
struct HostPort {
  std::string_view host;
  unsigned port = 0;
};

std::optional<HostPort> hostPortOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  HostPort parts{trimmed(address.substr(0, colon))};
  const std::string_view digits = trimmed(address.substr(colon + 1));
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parts.port);
  if (error != std::errc() || end != digits.data() + digits.size() || parts.host.empty()) return std::nullopt;
  return parts;
}

// Whether a ProxyServer text sends every request WinINet reads it for to
// address: one entry naming it, or a per-scheme entry naming it for each scheme.
bool namesAddress(std::string_view server, std::string_view address) {
  const std::optional<HostPort> ours = hostPortOf(address);
  const std::vector<std::string_view> entries = entriesOf(server);
  if (!ours || entries.empty()) return false;
  return std::all_of(entries.begin(), entries.end(), [&](std::string_view entry) {
    const size_t equals = entry.find('=');
    const std::optional<HostPort> named = hostPortOf(equals == std::string_view::npos ? entry : entry.substr(equals + 1));
    return named && named->port == ours->port && equalIgnoringAsciiCase(named->host, ours->host);
  });
}

// Whether a server names what the record's switch set. A switch from one
// location to another cut short may have left the former one. A record from
// a program that kept no address counts every server as ours.
bool namesOurs(std::string_view server, const Config& record) {
  if (record.OurServer.empty()) return true;
  return namesAddress(server, record.OurServer) ||
         (!record.FormerServer.empty() && namesAddress(server, record.FormerServer));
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

// The LAN connection ("") and each dial-up entry.
std::vector<std::string> everyConnection() {
  std::vector<std::string> names = dialUpEntries();
  names.insert(names.begin(), "");
  return names;
}

// The options of the named connections as the user set them; a connection
// WinINet can't tell about is left out, and so left alone.
std::vector<SavedConnection> connectionsNamed(const std::vector<std::string>& names) {
  std::vector<SavedConnection> connections;
  for (const std::string& name : names) {
    ConnectionOptions options;
    if (queryConnectionOptions(name, Flags::AsUserSet, options)) continue;
    connections.push_back({name, options.flags, options.server, options.bypass, options.script});
  }
  return connections;
}

// Every legacy value the switch changes, as stored. A value that is there but
// can't be read fails the whole reading: it would be put back as absent.
WinError readLegacyValues(const RegistryKey& key, std::vector<SavedValue>& values) {
  for (const wchar_t* name : legacyValues) {
    RegistryValue value;
    if (WinError error = readValue(key, name, value)) return error;
    values.push_back({toUtf8(name), value.present, value.type, value.data});
  }
  return {};
}

// The proxy setting in force now: the legacy values, and the options of the
// LAN connection and of each dial-up entry.
WinError readProxyState(const RegistryKey& key, ProxyState& state) {
  if (WinError error = readLegacyValues(key, state.values)) return error;
  state.connections = connectionsNamed(everyConnection());
  return {};
}

// The user's setting as the record keeps it. A record from a program that
// kept only ProxyEnable and ProxyServer is put back as that program did: the
// server only when there is one, and the LAN connection to match.
ProxyState savedProxyState(const RegistryKey& key, const Config& record) {
  if (!record.PrevValues.empty() || !record.PrevConnections.empty()) return {record.PrevValues, record.PrevConnections};
  ProxyState state;
  const RegistryValue enable = dwordValue(record.PrevEnable);
  state.values.push_back({"ProxyEnable", true, enable.type, enable.data});
  if (!record.PrevServer.empty()) {
    const RegistryValue server = textValue(record.PrevServer);
    state.values.insert(state.values.begin(), {"ProxyServer", true, server.type, server.data});
  }
  const bool on = record.PrevEnable != 0 && !record.PrevServer.empty();
  state.connections.push_back({"", on ? manualFlags : proxyDirect,
                               on ? record.PrevServer : readText(key, L"ProxyServer").value_or(""),
                               readText(key, L"ProxyOverride").value_or(""), ""});
  return state;
}

// The record forgotten: no switch on record. PrevEnable and PrevServer stay,
// as an older program left them.
Config forgotten(Config record) {
  record.HasPrev = false;
  record.Connected.clear();
  record.PrevValues.clear();
  record.PrevConnections.clear();
  record.OurServer.clear();
  record.FormerServer.clear();
  record.State = Life::Nothing;
  return record;
}

// How a part stands against the record: as the switch wrote it, as the user
// had it (a restore cut short, or a switch that never took), or as someone
// else set it since.
enum class Part { Ours, Saved, Theirs };

bool isOurs(Part part) { return part == Part::Ours; }
bool goesBack(Part part) { return part != Part::Theirs; }

// Each value of a part judged alone, the part by the worst: a restore cut
// short between the server and the enable flag leaves one of each.
Part worst(Part a, Part b) { return std::max(a, b); }

// The three parts of one place: the legacy values, or one connection.
struct Parts {
  Part manual = Part::Ours, bypass = Part::Ours, script = Part::Ours;

  bool allGoBack() const { return goesBack(manual) && goesBack(bypass) && goesBack(script); }
  bool anyGoesBack() const { return goesBack(manual) || goesBack(bypass) || goesBack(script); }
};

// How WinINet reads a legacy value: a text, with one that is absent or not
// text as none; a number, with one that is absent or not a number as 0.
std::string readsAsText(const SavedValue* value) {
  return value && value->Present ? textOf(registryValueOf(*value)).value_or("") : "";
}
uint32_t readsAsNumber(const SavedValue* value) {
  return value && value->Present ? integerOf(registryValueOf(*value)).value_or(0) : 0;
}

// A legacy value against what the switch wrote (ours) and what the record
// kept: as kept when WinINet reads the two alike, as after a restore cut short
// where WinINet wrote the user's setting in a form of its own.
Part judgeValue(const SavedValue* now, const SavedValue* saved, bool ours, bool number) {
  if (ours) return Part::Ours;
  // An older record keeps no value it never wrote back.
  if (!saved) return Part::Saved;
  const bool alike = number ? readsAsNumber(now) == readsAsNumber(saved) : readsAsText(now) == readsAsText(saved);
  return alike ? Part::Saved : Part::Theirs;
}

// The legacy values' parts. A restore cut short between the connections and
// the legacy values leaves these as WinINet wrote them from the user's LAN
// connection, which counts as the user's too.
Parts judgeLegacy(const ProxyState& now, const ProxyState& saved, const Config& record) {
  auto value = [&](std::string_view name) { return findValue(now.values, name); };
  auto kept = [&](std::string_view name) { return findValue(saved.values, name); };
  // An older record's LAN connection is made up from what is in force: it says nothing of the user's.
  const SavedConnection* lan = nullptr;
  for (const SavedConnection& connection : record.PrevConnections) {
    if (connection.Name.empty()) lan = &connection;
  }
  auto asLan = [&](std::string_view name) {
    if (!lan) return false;
    if (name == "ProxyEnable") return readsAsNumber(value(name)) == (lan->Flags & proxyManual ? 1u : 0u);
    if (name == "ProxyServer") return readsAsText(value(name)) == lan->Server;
    if (name == "ProxyOverride") return readsAsText(value(name)) == lan->Bypass;
    return readsAsText(value(name)) == (lan->Flags & proxyScript ? lan->Script : "");
  };
  auto part = [&](std::string_view name, bool ours) {
    const Part judged = judgeValue(value(name), kept(name), ours, name == "ProxyEnable");
    return judged == Part::Theirs && asLan(name) ? Part::Saved : judged;
  };
  const SavedValue* enable = value("ProxyEnable");
  const bool enableOurs = enable && enable->Present && integerOf(registryValueOf(*enable)) == 1u;
  const bool serverOurs = namesOurs(readsAsText(value("ProxyServer")), record);
  const bool bypassOurs =
      sameBypassList(readsAsText(value("ProxyOverride")), bypassListWithOurs(readsAsText(kept("ProxyOverride"))));
  return {worst(part("ProxyEnable", enableOurs), part("ProxyServer", serverOurs)), part("ProxyOverride", bypassOurs),
          part("AutoConfigURL", readsAsText(value("AutoConfigURL")).empty())};
}

// A connection's parts. Its bypass list is ours as the switch wrote it, or as
// the legacy value, and the user's as kept or as the legacy value: a WinINet
// that answers from the legacy values shows that list in the connection's
// place only while the proxy is on.
Parts judgeConnection(const SavedConnection& now, const SavedConnection& saved, const std::string& legacyBypass,
                      const Config& record) {
  auto judge = [](bool ours, bool asSaved) { return ours ? Part::Ours : asSaved ? Part::Saved : Part::Theirs; };
  const bool manualOn = now.Flags & proxyManual;
  const bool bypassOurs = sameBypassList(now.Bypass, bypassListWithOurs(saved.Bypass)) ||
                          sameBypassList(now.Bypass, bypassListWithOurs(legacyBypass));
  return {worst(judge(manualOn, (now.Flags & proxyManual) == (saved.Flags & proxyManual)),
                judge(namesOurs(now.Server, record), now.Server == saved.Server)),
          judge(bypassOurs, now.Bypass == saved.Bypass || now.Bypass == legacyBypass),
          // The switch leaves a connection's script URL as it was, turned off by its flag.
          judge(!(now.Flags & scriptFlags),
                (now.Flags & scriptFlags) == (saved.Flags & scriptFlags) && now.Script == saved.Script)};
}

// What is in force now beside the record's saved setting, part by part.
struct Judgement {
  std::vector<SavedValue> legacyNow;  // the legacy values as judged
  Parts legacy;
  std::vector<std::pair<SavedConnection, Parts>> connections;  // each saved connection as it is now

  bool inForce() const {
    auto ours = [](const Parts& parts) { return isOurs(parts.manual) && isOurs(parts.script); };
    return ours(legacy) && std::all_of(connections.begin(), connections.end(), [&](const auto& c) { return ours(c.second); });
  }
  bool anyTheirs() const {
    return !legacy.allGoBack() ||
           std::any_of(connections.begin(), connections.end(), [](const auto& c) { return !c.second.allGoBack(); });
  }
};

// Judges what is in force against the record. Fails on a value that can't be read.
WinError judge(const RegistryKey& key, const Config& record, const ProxyState& saved, Judgement& judgement) {
  ProxyState now;
  if (WinError error = readLegacyValues(key, now.values)) return error;
  judgement.legacy = judgeLegacy(now, saved, record);
  judgement.legacyNow = now.values;
  const std::string legacyBypass = readsAsText(findValue(saved.values, "ProxyOverride"));
  for (const SavedConnection& kept : saved.connections) {
    std::vector<SavedConnection> found = connectionsNamed({kept.Name});
    if (found.empty()) continue;
    judgement.connections.push_back({found.front(), judgeConnection(found.front(), kept, legacyBypass, record)});
  }
  // The legacy values and the LAN connection are one setting that WinINet
  // writes both ways: a part someone else changed in either is theirs in
  // both, or putting one back would write over the other.
  for (auto& [now, parts] : judgement.connections) {
    if (!now.Name.empty()) continue;
    Parts& legacy = judgement.legacy;
    legacy.manual = parts.manual = worst(legacy.manual, parts.manual);
    legacy.bypass = parts.bypass = worst(legacy.bypass, parts.bypass);
    legacy.script = parts.script = worst(legacy.script, parts.script);
  }
  return {};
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
    setConnectionOptions(connection.Name, {manualFlags, address, bypassListWithOurs(connection.Bypass), ""}, false);
  }
}

// How a setting went back: a failed ProxyEnable write, and whether every legacy value is back.
struct PutBack {
  WinError enableError;
  bool complete = true;
};

// A connection's options with the parts that go back taken from the saved ones.
ConnectionOptions optionsPutBack(const SavedConnection& now, const SavedConnection& saved, const Parts& parts) {
  ConnectionOptions options{now.Flags, now.Server, now.Bypass, now.Script};
  if (goesBack(parts.manual)) {
    options.flags = (options.flags & ~manualFlags) | (saved.Flags & manualFlags);
    options.server = saved.Server;
  }
  if (goesBack(parts.bypass)) options.bypass = saved.Bypass;
  if (goesBack(parts.script)) {
    options.flags = (options.flags & ~scriptFlags) | (saved.Flags & scriptFlags);
    options.script = saved.Script;
  }
  return options;
}

// The part a legacy value belongs to.
Part partOf(const Parts& parts, std::string_view name) {
  if (name == "ProxyOverride") return parts.bypass;
  if (name == "AutoConfigURL") return parts.script;
  return parts.manual;
}

// Puts the parts that go back back: each connection's options, then each
// legacy value exactly, since WinINet writes some legacy values from the
// options in a form of its own. Unless ProxyServer is back the proxy goes off
// rather than on at the location.
PutBack writeParts(const RegistryKey& key, const ProxyState& saved, const Judgement& judgement) {
  for (const auto& [now, parts] : judgement.connections) {
    if (!parts.anyGoesBack()) continue;
    for (const SavedConnection& kept : saved.connections) {
      if (kept.Name == now.Name) setConnectionOptions(now.Name, optionsPutBack(now, kept, parts), true);
    }
  }
  PutBack result;
  bool serverBack = false;
  for (const SavedValue& value : saved.values) {
    const std::wstring name = toWide(value.Name);
    if (!goesBack(partOf(judgement.legacy, value.Name))) {
      // Someone else's value, as they set it, over what WinINet may have
      // written from a connection's options just now.
      if (const SavedValue* theirs = findValue(judgement.legacyNow, value.Name)) {
        writeValue(key, name.c_str(), registryValueOf(*theirs));
      }
      continue;
    }
    const bool enable = value.Name == "ProxyEnable";
    const RegistryValue wanted = enable && !serverBack ? dwordValue(0) : registryValueOf(value);
    WinError error = writeValue(key, name.c_str(), wanted);
    // A value that refuses the write may hold what it should already.
    RegistryValue stored;
    if (error && !readValue(key, name.c_str(), stored) && stored == wanted) error = {};
    if (value.Name == "ProxyServer") serverBack = !error;
    if (enable) result.enableError = error;
    if (error || (enable && !serverBack)) result.complete = false;
  }
  return result;
}

// Puts a whole setting back, every part of it.
PutBack writeProxyState(const RegistryKey& key, const ProxyState& state) {
  Judgement everything;
  for (const SavedConnection& connection : state.connections) everything.connections.push_back({connection, Parts{}});
  return writeParts(key, state, everything);
}

// Whether WinINet now answers with the manual proxy at address alone, for the
// LAN connection.
bool takenByWindows(const std::string& address) {
  ConnectionOptions options;
  if (queryConnectionOptions("", Flags::InForce, options)) return false;
  return (options.flags & proxyManual) && !(options.flags & scriptFlags) && options.server == address;
}

// Undoes a switch cut short: the setting as it was before, and the record
// too. Where a first switch-on's setting doesn't all go back, the record
// stays as the switch saved it, for the next start or disconnect to finish.
void putBack(Settings& settings, const RegistryKey& key, const ProxyState& before, const Config& recordBefore) {
  const bool complete = writeProxyState(key, before).complete;
  refreshProxySettings();
  if (!complete && recordBefore.State == Life::Nothing) return;
  settings.saveAfterChange(recordBefore);
}

SwitchResult restore(Settings& settings, const RegistryKey& key) {
  const Config record = settings.record();
  const ProxyState saved = savedProxyState(key, record);
  Judgement judgement;
  if (WinError error = judge(key, record, saved, judgement)) return {error};
  // A ProxyEnable that can't be written leaves the proxy on, so the program
  // stays on record with the user's setting kept for another try.
  if (WinError error = writeParts(key, saved, judgement).enableError) return {error};
  refreshProxySettings();
  settings.saveAfterChange(forgotten(record));
  return {{}, judgement.anyTheirs() ? Refusal::ChangedSinceSwitch : Refusal::None};
}

WinError openInternetSettings(RegistryKey& key) {
  return openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE, key);
}

// With the user's values lost: the manual proxy off, for each connection and
// in the legacy values; the server, the bypass list and any script stay.
SwitchResult switchProxyOff(Settings& settings, const RegistryKey& key) {
  for (const SavedConnection& now : connectionsNamed(everyConnection())) {
    if (!(now.Flags & proxyManual)) continue;
    setConnectionOptions(now.Name, {(now.Flags & ~proxyManual) | proxyDirect, now.Server, now.Bypass, now.Script}, false);
  }
  if (WinError error = writeValue(key, L"ProxyEnable", dwordValue(0))) return {error};
  refreshProxySettings();
  settings.saveAfterChange(forgotten(settings.record()));
  return {};
}

}  // namespace

SwitchResult setSystemProxy(Settings& settings, const std::string& address, const std::string& label) {
  RegistryKey key;
  if (WinError error = openInternetSettings(key)) return {error};
  if (policyControlsProxy()) return {{}, Refusal::PolicyControlsProxy};
  if (settings.record().State == Life::Lost) return {{}, Refusal::ValuesLost};
  // A record whose proxy is no longer in force holds no values of the user's
  // to keep: what is in force is theirs, once the parts still ours are back.
  if (settings.record().State != Life::Nothing && !ourProxyInForce(settings.record())) {
    if (SwitchResult result = letGo(settings); result.error) return result;
  }

  const Config recordBefore = settings.record();
  ProxyState before;
  if (WinError error = readProxyState(key, before)) return {error};
  Config next = recordBefore;
  if (recordBefore.State == Life::Nothing) {
    next.PrevValues = before.values;
    next.PrevConnections = before.connections;
    next.PrevEnable = integerOf(registryValueOf(*findValue(before.values, "ProxyEnable"))).value_or(0);
    next.PrevServer = textOf(registryValueOf(*findValue(before.values, "ProxyServer"))).value_or("");
    next.FormerServer.clear();
  } else {
    next.FormerServer = recordBefore.OurServer;
  }
  next.HasPrev = true;
  next.OurServer = address;
  next.Connected = label;
  next.State = Life::Switching;
  if (WinError error = settings.saveBeforeChange(next)) return {error};

  if (WinError error = writeLegacyProxy(key, address)) {
    putBack(settings, key, before, recordBefore);
    return {error};
  }
  writeConnectionsProxy(before.connections, address);
  refreshProxySettings();
  if (!takenByWindows(address)) {
    putBack(settings, key, before, recordBefore);
    return {{}, Refusal::NotTakenByWindows};
  }
  next = settings.record();
  next.State = Life::On;
  next.FormerServer.clear();
  // The record on the disk already names the switch: a start finds it in force.
  settings.saveAfterChange(next);
  return {};
}

SwitchResult clearSystemProxy(Settings& settings) {
  RegistryKey key;
  if (WinError error = openInternetSettings(key)) return {error};
  if (settings.record().State == Life::Lost) return switchProxyOff(settings, key);
  // With no switch on record, the setting in force is the user's own.
  if (settings.record().State == Life::Nothing) return {};
  Config restoring = settings.record();
  restoring.State = Life::Restoring;
  // The record on the disk holds the user's setting either way: a save that
  // fails here doesn't keep the user from getting it back.
  settings.saveBeforeChange(restoring);
  return restore(settings, key);
}

bool ourProxyInForce(const Config& record) {
  RegistryKey key;
  if (openInternetSettings(key)) return false;
  Judgement judgement;
  if (judge(key, record, savedProxyState(key, record), judgement)) return false;
  return judgement.inForce();
}

SwitchResult letGo(Settings& settings) {
  RegistryKey key;
  if (WinError error = openInternetSettings(key)) return {error};
  return restore(settings, key);
}

Covered coverNewConnections(Settings& settings) {
  const Config record = settings.record();
  if (record.State != Life::On || record.OurServer.empty()) return {};
  std::vector<std::string> fresh;
  for (const std::string& name : dialUpEntries()) {
    const bool kept = std::any_of(record.PrevConnections.begin(), record.PrevConnections.end(),
                                  [&](const SavedConnection& connection) { return connection.Name == name; });
    if (!kept) fresh.push_back(name);
  }
  const std::vector<SavedConnection> theirs = connectionsNamed(fresh);
  if (theirs.empty()) return {};
  // Their own options on the disk before ours go in, so the restore finds them.
  Config next = record;
  next.PrevConnections.insert(next.PrevConnections.end(), theirs.begin(), theirs.end());
  if (WinError error = settings.saveBeforeChange(next)) return {error};
  writeConnectionsProxy(theirs, record.OurServer);
  refreshProxySettings();
  return {{}, theirs.size()};
}

bool manualProxyInForce() {
  RegistryKey key;
  if (!openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE, key) && readInteger(key, L"ProxyEnable") == 1u &&
      !trimmed(readText(key, L"ProxyServer").value_or("")).empty()) {
    return true;
  }
  ConnectionOptions options;
  return !queryConnectionOptions("", Flags::InForce, options) && (options.flags & proxyManual) && !options.server.empty();
}

Found settleRecord(Settings& settings) {
  const Config record = settings.record();
  if (record.State == Life::Lost || settings.recordLost()) {
    if (manualProxyInForce()) {
      if (record.State != Life::Lost) {
        Config lost = forgotten(record);
        lost.State = Life::Lost;
        settings.saveAfterChange(lost);
      }
      return Found::ValuesLost;
    }
    if (record.State == Life::Lost) settings.saveAfterChange(forgotten(record));
    return Found::NothingDue;
  }
  switch (record.State) {
    case Life::Nothing:
    case Life::Lost: return Found::NothingDue;
    case Life::Switching:
    case Life::On:
      if (ourProxyInForce(record)) {
        // A switch cut short may have left the former location in some
        // connections: it stays ours for the restore to find.
        if (record.State == Life::Switching) {
          Config on = record;
          on.State = Life::On;
          settings.saveAfterChange(on);
        }
        return Found::Connected;
      }
      break;
    // The user asked to disconnect: the restore is finished, whatever is in force.
    case Life::Restoring: break;
  }
  SwitchResult result = letGo(settings);
  if (result.error) return record.State == Life::Restoring ? Found::NothingDue : Found::Connected;
  return result.refusal == Refusal::ChangedSinceSwitch ? Found::LetGo : Found::NothingDue;
}

void refreshProxySettings() { notifyProxyChanged(); }
