#include "proxy/proxy_in_force.h"

#include <algorithm>
#include <charconv>

#include "proxy/proxy.h"
#include "text/ascii.h"
#include "win32/utf16.h"

namespace {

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

// Addresses that stay direct while the proxy is on.
constexpr std::string_view ourBypassEntries[] = {"localhost", "127.0.0.1", "<local>"};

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

  bool sameAs(const HostPort& other) const { return port == other.port && equalIgnoringAsciiCase(host, other.host); }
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

// One entry of a ProxyServer text: the scheme it is for ("" for every
// scheme) and the address it names, if it names one.
struct Entry {
  std::string_view scheme;
  std::optional<HostPort> address;
};

Entry entryOf(std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return {"", hostPortOf(entry)};
  return {trimmed(entry.substr(0, equals)), hostPortOf(entry.substr(equals + 1))};
}

// What web requests a ProxyServer text sends where: the address each of
// http and https goes to, when every entry that serves them (their own, or a
// bare one) names the same. Entries for other schemes (ftp, socks) serve no
// web request while http and https are covered.
std::optional<HostPort> webAddressOf(std::string_view server) {
  std::optional<HostPort> found;
  bool http = false, https = false, bare = false;
  for (std::string_view text : entriesOf(server)) {
    const Entry entry = entryOf(text);
    const bool forHttp = equalIgnoringAsciiCase(entry.scheme, "http"), forHttps = equalIgnoringAsciiCase(entry.scheme, "https");
    if (!entry.scheme.empty() && !forHttp && !forHttps) continue;
    if (!entry.address || (found && !found->sameAs(*entry.address))) return std::nullopt;
    found = entry.address;
    http |= forHttp;
    https |= forHttps;
    bare |= entry.scheme.empty();
  }
  if (!bare && !(http && https)) return std::nullopt;
  return found;
}

// How WinINet reads a legacy value: a number, with one that is absent or not a number as 0.
uint32_t readsAsNumber(const SavedValue* value) {
  return value && value->Present ? integerOf(registryValueOf(*value)).value_or(0) : 0;
}

// Each value of a part judged alone, the part by the worst: a restore cut
// short between the server and the enable flag leaves one of each.
Part worst(Part a, Part b) { return std::max(a, b); }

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

// The legacy values' parts, from the values `now` holds (the others are not
// looked at). A restore cut short between the connections and the legacy
// values leaves these as WinINet wrote them from the user's LAN connection,
// which counts as the user's too.
class LegacyJudge {
 public:
  LegacyJudge(const std::vector<SavedValue>& now, const ProxyState& saved, const Config& record)
      : now_(now), saved_(saved), record_(record) {
    for (const SavedConnection& connection : record.PrevConnections) {
      if (connection.Name.empty()) lan_ = &connection;
    }
  }

  Part manual() const {
    const SavedValue* enable = value("ProxyEnable");
    const bool enableOurs = enable && enable->Present && integerOf(registryValueOf(*enable)) == 1u;
    return worst(part("ProxyEnable", enableOurs), part("ProxyServer", namesOurs(readsAsText(value("ProxyServer")), record_)));
  }
  Part bypass() const {
    const bool ours = sameBypassList(readsAsText(value("ProxyOverride")), bypassListWithOurs(readsAsText(kept("ProxyOverride"))));
    return part("ProxyOverride", ours);
  }
  Part script() const { return part("AutoConfigURL", readsAsText(value("AutoConfigURL")).empty()); }

 private:
  const SavedValue* value(std::string_view name) const { return findValue(now_, name); }
  const SavedValue* kept(std::string_view name) const { return findValue(saved_.values, name); }

  // An older record's LAN connection is made up from what is in force: it says nothing of the user's.
  bool asLan(std::string_view name) const {
    if (!lan_) return false;
    if (name == "ProxyEnable") return readsAsNumber(value(name)) == (lan_->Flags & proxyManual ? 1u : 0u);
    if (name == "ProxyServer") return readsAsText(value(name)) == lan_->Server;
    if (name == "ProxyOverride") return readsAsText(value(name)) == lan_->Bypass;
    return readsAsText(value(name)) == (lan_->Flags & proxyScript ? lan_->Script : "");
  }
  Part part(std::string_view name, bool ours) const {
    const Part judged = judgeValue(value(name), kept(name), ours, name == "ProxyEnable");
    return judged == Part::Theirs && asLan(name) ? Part::Saved : judged;
  }

  const std::vector<SavedValue>& now_;
  const ProxyState& saved_;
  const Config& record_;
  const SavedConnection* lan_ = nullptr;
};

WinError readOne(const SettingsKey& key, const wchar_t* name, std::vector<SavedValue>& values) {
  RegistryValue value;
  if (!key.missing) {
    if (WinError error = readValue(key.key, name, value)) return error;
  }
  values.push_back({toUtf8(name), value.present, value.type, value.data});
  return {};
}

std::optional<std::string> readKeyText(const SettingsKey& key, const wchar_t* name) {
  if (key.missing) return std::nullopt;
  return readText(key.key, name);
}

}  // namespace

WinError openInternetSettings(SettingsKey& key) {
  WinError error = openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE, key.key);
  key.missing = error.code == ERROR_FILE_NOT_FOUND;
  return key.missing ? WinError{} : error;
}

Part partOf(const Parts& parts, std::string_view name) {
  if (name == "ProxyOverride") return parts.bypass;
  if (name == "AutoConfigURL") return parts.script;
  return parts.manual;
}

bool Judgement::inForce() const {
  auto ours = [](const Parts& parts) { return isOurs(parts.manual) && isOurs(parts.script); };
  return ours(legacy) && std::all_of(connections.begin(), connections.end(), [&](const auto& c) { return ours(c.second); });
}

bool Judgement::anyTheirs() const {
  return !legacy.allGoBack() ||
         std::any_of(connections.begin(), connections.end(), [](const auto& c) { return !c.second.allGoBack(); });
}

WinError judge(const SettingsKey& key, const Config& record, const ProxyState& saved, Judgement& judgement) {
  std::vector<SavedValue> now;
  if (WinError error = readLegacyValues(key, now)) return error;
  const LegacyJudge legacy(now, saved, record);
  judgement.legacy = judgement.legacyAlone = {legacy.manual(), legacy.bypass(), legacy.script()};
  judgement.legacyNow = now;
  const std::string legacyBypass = readsAsText(findValue(saved.values, "ProxyOverride"));
  for (const SavedConnection& kept : saved.connections) {
    std::vector<SavedConnection> found = connectionsNamed({kept.Name});
    if (found.empty()) continue;
    judgement.connections.push_back({found.front(), judgeConnection(found.front(), kept, legacyBypass, record)});
  }
  // The legacy values and the LAN connection are one setting that WinINet
  // writes both ways: a part someone else changed in either is theirs in
  // both, or putting one back would write over the other.
  for (auto& [connection, parts] : judgement.connections) {
    if (!connection.Name.empty()) continue;
    Parts& both = judgement.legacy;
    both.manual = parts.manual = worst(both.manual, parts.manual);
    both.bypass = parts.bypass = worst(both.bypass, parts.bypass);
    both.script = parts.script = worst(both.script, parts.script);
  }
  return {};
}

WinError judgeValueNow(const SettingsKey& key, std::string_view name, const Config& record, const ProxyState& saved,
                       Part& part) {
  std::vector<SavedValue> now;
  const bool manual = name == "ProxyEnable" || name == "ProxyServer";
  for (const wchar_t* value : manual ? std::vector<const wchar_t*>{L"ProxyEnable", L"ProxyServer"}
                                     : std::vector<const wchar_t*>{name == "ProxyOverride" ? L"ProxyOverride" : L"AutoConfigURL"}) {
    if (WinError error = readOne(key, value, now)) return error;
  }
  const LegacyJudge legacy(now, saved, record);
  part = manual ? legacy.manual() : name == "ProxyOverride" ? legacy.bypass() : legacy.script();
  return {};
}

// A connection's bypass list is ours as the switch wrote it, or as the legacy
// value, and the user's as kept or as the legacy value: a WinINet that answers
// from the legacy values shows that list in the connection's place only while
// the proxy is on.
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

WinError readLegacyValues(const SettingsKey& key, std::vector<SavedValue>& values) {
  for (const wchar_t* name : legacyValues) {
    if (WinError error = readOne(key, name, values)) return error;
  }
  return {};
}

WinError readProxyState(const SettingsKey& key, ProxyState& state) {
  if (WinError error = readLegacyValues(key, state.values)) return error;
  state.connections = connectionsNamed(everyConnection());
  return {};
}

ProxyState savedProxyState(const SettingsKey& key, const Config& record) {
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
                               on ? record.PrevServer : readKeyText(key, L"ProxyServer").value_or(""),
                               readKeyText(key, L"ProxyOverride").value_or(""), ""});
  return state;
}

std::vector<std::string> everyConnection() {
  std::vector<std::string> names = dialUpEntries();
  names.insert(names.begin(), "");
  return names;
}

std::vector<SavedConnection> connectionsNamed(const std::vector<std::string>& names) {
  std::vector<SavedConnection> connections;
  for (const std::string& name : names) {
    ConnectionOptions options;
    if (queryConnectionOptions(name, Flags::AsUserSet, options)) continue;
    connections.push_back({name, options.flags, options.server, options.bypass, options.script});
  }
  return connections;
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

bool namesAddress(std::string_view server, std::string_view address) {
  const std::optional<HostPort> ours = hostPortOf(address);
  const std::optional<HostPort> named = webAddressOf(server);
  return ours && named && named->sameAs(*ours);
}

bool namesOurs(std::string_view server, const Config& record) {
  if (record.OurServer.empty()) return false;
  return namesAddress(server, record.OurServer) ||
         (!record.FormerServer.empty() && namesAddress(server, record.FormerServer));
}

std::optional<std::string> singleAddressOf(std::string_view server) {
  const std::optional<HostPort> named = webAddressOf(server);
  if (!named) return std::nullopt;
  return std::string(named->host) + ":" + std::to_string(named->port);
}

std::optional<std::string> manualServerInForce() {
  RegistryKey key;
  if (!openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE, key) && readInteger(key, L"ProxyEnable") == 1u) {
    const std::string server(trimmed(readText(key, L"ProxyServer").value_or("")));
    if (!server.empty()) return server;
  }
  ConnectionOptions options;
  if (!queryConnectionOptions("", Flags::InForce, options) && (options.flags & proxyManual) && !options.server.empty()) {
    return options.server;
  }
  return std::nullopt;
}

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

std::string readsAsText(const SavedValue* value) {
  return value && value->Present ? textOf(registryValueOf(*value)).value_or("") : "";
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
