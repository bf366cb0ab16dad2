// The switch and the restore: our writes of the proxy setting, each after a
// look at what it replaces, and the record's one save on each side of them.
#include <algorithm>
#include <chrono>
#include <functional>

#include "proxy/proxy.h"
#include "proxy/proxy_in_force.h"
#include "proxy/proxy_record.h"
#include "win32/utf16.h"

namespace {

// Milliseconds since 1970 UTC, now.
int64_t millisecondsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// What happens after someone else's write is met: a switch writes nothing
// more of ours; a restore goes on putting back the parts still ours.
enum class OnTheirs { Stop, GoOn };

// Our writes of one switch or restore. Before each, the value it replaces is
// read and judged: one that is neither what the switch set nor the user's as
// the record keeps it was written by someone else since, so it is left as
// they set it.
class Writes {
 public:
  Writes(const SettingsKey& key, const Config& record, const ProxyState& saved, OnTheirs onTheirs)
      : key_(key), record_(record), saved_(saved), onTheirs_(onTheirs),
        legacyBypass_(readsAsText(findValue(saved.values, "ProxyOverride"))) {}

  // Writes a legacy value unless its part is someone else's now, or a
  // switch has stopped. Reports a failed read or write; left says whether it
  // was left alone instead.
  WinError value(const wchar_t* name, const RegistryValue& value, bool* left = nullptr) {
    if (left) *left = true;
    if (stopped() || key_.missing) return {};
    Part part;
    if (WinError error = judgeValueNow(key_, toUtf8(name), record_, saved_, part)) return error;
    if (part == Part::Theirs) {
      othersWriting_ = true;
      return {};
    }
    if (left) *left = false;
    return writeValue(key_.key, name, value);
  }

  // Sets a connection's options, made by `options` from what it holds now,
  // unless a part of it that the write changes (`writing`) is someone else's now.
  bool connection(const SavedConnection& saved, const Parts& writing, bool withScript,
                  const std::function<ConnectionOptions(const SavedConnection& now)>& options) {
    if (stopped()) return false;
    const std::vector<SavedConnection> found = connectionsNamed({saved.Name});
    if (found.empty()) return false;
    const Parts now = judgeConnection(found.front(), saved, legacyBypass_, record_);
    auto theirs = [](Part writes, Part now) { return goesBack(writes) && now == Part::Theirs; };
    if (theirs(writing.manual, now.manual) || theirs(writing.bypass, now.bypass) || theirs(writing.script, now.script)) {
      othersWriting_ = true;
      return false;
    }
    return !setConnectionOptions(saved.Name, options(found.front()), withScript);
  }

  // Someone else wrote while we were writing.
  bool othersWriting() const { return othersWriting_; }

 private:
  bool stopped() const { return othersWriting_ && onTheirs_ == OnTheirs::Stop; }

  const SettingsKey& key_;
  const Config& record_;
  const ProxyState& saved_;
  OnTheirs onTheirs_;
  std::string legacyBypass_;
  bool othersWriting_ = false;
};

// The legacy values of the switch, the user's own bypass entries ahead of
// ours. Reports ProxyEnable and ProxyServer.
WinError writeLegacyProxy(Writes& writes, const ProxyState& before, const std::string& address) {
  const std::string bypassList = bypassListWithOurs(readsAsText(findValue(before.values, "ProxyOverride")));
  if (WinError error = writes.value(L"ProxyEnable", dwordValue(1))) return error;
  if (WinError error = writes.value(L"ProxyServer", textValue(address))) return error;
  writes.value(L"ProxyOverride", textValue(bypassList));
  writes.value(L"AutoConfigURL", RegistryValue{});
  return {};
}

// The manual proxy alone, for each connection: no automatic detection and no
// script, which would win over it.
void writeConnectionsProxy(Writes& writes, const std::vector<SavedConnection>& connections, const std::string& address) {
  for (const SavedConnection& connection : connections) {
    writes.connection(connection, Parts{}, false, [&](const SavedConnection&) {
      return ConnectionOptions{manualFlags, address, bypassListWithOurs(connection.Bypass), ""};
    });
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

// Whether a legacy value reads as WinINet writes it from a LAN connection's options.
bool asWrittenFrom(const ConnectionOptions& options, std::string_view name, const SavedValue* now) {
  const std::string text = readsAsText(now);
  if (name == "ProxyEnable") {
    const bool on = now && now->Present && integerOf(registryValueOf(*now)) == 1u;
    return on == bool(options.flags & proxyManual);
  }
  if (name == "ProxyServer") return text == options.server;
  if (name == "ProxyOverride") return text == options.bypass;
  return text == (options.flags & proxyScript ? options.script : "");
}

// Puts the parts that go back back: each connection's options, then each
// legacy value exactly, since WinINet writes some legacy values from the
// options in a form of its own. Unless ProxyServer is back the proxy goes off
// rather than on at the location. Nothing goes back into a key that is gone:
// every connection's options went with it.
PutBack writeParts(const SettingsKey& key, const ProxyState& saved, const Judgement& judgement, Writes& writes) {
  PutBack result;
  if (key.missing) return result;
  std::optional<ConnectionOptions> lanWritten;
  for (const auto& [now, parts] : judgement.connections) {
    if (!parts.anyGoesBack()) continue;
    for (const SavedConnection& kept : saved.connections) {
      if (kept.Name != now.Name) continue;
      ConnectionOptions written;
      const bool set = writes.connection(kept, parts, true, [&](const SavedConnection& current) {
        return written = optionsPutBack(current, kept, parts);
      });
      if (set && kept.Name.empty()) lanWritten = written;
    }
  }
  bool serverBack = false;
  for (const SavedValue& value : saved.values) {
    const std::wstring name = toWide(value.Name);
    if (!goesBack(partOf(judgement.legacy, value.Name))) {
      // Someone else's value, as they set it, where WinINet wrote it over
      // from the LAN connection's options just now.
      const SavedValue* theirs = findValue(judgement.legacyNow, value.Name);
      RegistryValue stored;
      if (theirs && lanWritten && !readValue(key.key, name.c_str(), stored) && stored != registryValueOf(*theirs)) {
        const SavedValue current{value.Name, stored.present, stored.type, stored.data};
        if (asWrittenFrom(*lanWritten, value.Name, &current)) writeValue(key.key, name.c_str(), registryValueOf(*theirs));
      }
      continue;
    }
    const bool enable = value.Name == "ProxyEnable";
    const RegistryValue wanted = enable && !serverBack ? dwordValue(0) : registryValueOf(value);
    bool left = false;
    WinError error = writes.value(name.c_str(), wanted, &left);
    // A value that refuses the write may hold what it should already.
    RegistryValue stored;
    if (error && !readValue(key.key, name.c_str(), stored) && stored == wanted) error = {};
    if (value.Name == "ProxyServer") serverBack = !error && !left;
    if (enable) result.enableError = error;
    if (error || left || (enable && !serverBack)) result.complete = false;
  }
  return result;
}

// Whether WinINet now answers with the manual proxy at address alone, for the
// LAN connection.
bool takenByWindows(const std::string& address) {
  ConnectionOptions options;
  if (queryConnectionOptions("", Flags::InForce, options)) return false;
  return (options.flags & proxyManual) && !(options.flags & scriptFlags) && options.server == address;
}

// Undoes a switch that never took: the setting as it was before the switch,
// wherever a part still holds what the switch wrote, and the record too.
// Where a first switch-on's setting doesn't all go back, the record stays as
// the switch saved it, for the next start or disconnect to finish.
void putBack(Settings& settings, const SettingsKey& key, const Config& switched, const ProxyState& before,
             const Config& recordBefore) {
  Judgement judgement;
  if (judge(key, switched, before, judgement)) return;
  Writes writes(key, switched, before, OnTheirs::GoOn);
  const bool complete = writeParts(key, before, judgement, writes).complete;
  refreshProxySettings();
  if (!complete && recordBefore.State == Life::Nothing) return;
  settings.saveAfterChange(recordBefore);
}

SwitchResult restore(Settings& settings, const SettingsKey& key) {
  const Config record = settings.record();
  const ProxyState saved = savedProxyState(key, record);
  Judgement judgement;
  if (WinError error = judge(key, record, saved, judgement)) return {error};
  Writes writes(key, record, saved, OnTheirs::GoOn);
  // A ProxyEnable that can't be written leaves the proxy on, so the program
  // stays on record with the user's setting kept for another try.
  if (WinError error = writeParts(key, saved, judgement, writes).enableError) return {error};
  refreshProxySettings();
  // The one save of a disconnect: the restore is done.
  settings.saveAfterChange(forgotten(record));
  return {{}, judgement.anyTheirs() || writes.othersWriting() ? Refusal::ChangedSinceSwitch : Refusal::None};
}

// The user's setting to keep from what is in force before a first switch: a
// manual proxy already at address (a record lost, or a switch of ours this
// run knows nothing of) is kept as switched off, never as the user's own.
ProxyState usersOwn(ProxyState state, const std::string& address) {
  SavedValue* enable = nullptr;
  const SavedValue* server = nullptr;
  for (SavedValue& value : state.values) {
    if (value.Name == "ProxyEnable") enable = &value;
    if (value.Name == "ProxyServer") server = &value;
  }
  if (enable && enable->Present && integerOf(registryValueOf(*enable)) == 1u && namesAddress(readsAsText(server), address)) {
    const RegistryValue off = dwordValue(0);
    *enable = {enable->Name, true, off.type, off.data};
  }
  for (SavedConnection& connection : state.connections) {
    if ((connection.Flags & proxyManual) && namesAddress(connection.Server, address)) {
      connection.Flags = (connection.Flags & ~manualFlags) | proxyDirect;
    }
  }
  return state;
}

// Of the two addresses a record from a switch names, the one in force, which
// the next switch switches from.
std::string addressInForce(const Config& record, const ProxyState& now) {
  const std::string server = readsAsText(findValue(now.values, "ProxyServer"));
  if (!record.FormerServer.empty() && !namesAddress(server, record.OurServer) && namesAddress(server, record.FormerServer)) {
    return record.FormerServer;
  }
  return record.OurServer;
}

// With the user's values lost: the manual proxy off, for each connection and
// in the legacy values; the server, the bypass list and any script stay.
SwitchResult switchProxyOff(Settings& settings, const SettingsKey& key) {
  if (lostRecordLetGo(settings)) return {};
  for (const SavedConnection& now : connectionsNamed(everyConnection())) {
    if (!(now.Flags & proxyManual)) continue;
    setConnectionOptions(now.Name, {(now.Flags & ~proxyManual) | proxyDirect, now.Server, now.Bypass, now.Script}, false);
  }
  if (!key.missing) {
    if (WinError error = writeValue(key.key, L"ProxyEnable", dwordValue(0))) return {error};
  }
  refreshProxySettings();
  settings.saveAfterChange(forgotten(settings.record()));
  return {};
}

}  // namespace

SwitchResult setSystemProxy(Settings& settings, const std::string& address, const std::string& label) {
  SettingsKey key;
  if (WinError error = openInternetSettings(key)) return {error};
  // There is nothing to switch without the key, and WinINet would make one of its own.
  if (key.missing) return {WinError{ERROR_FILE_NOT_FOUND}};
  if (policyControlsProxy()) return {{}, Refusal::PolicyControlsProxy};
  if (settings.record().State == Life::Lost && !lostRecordLetGo(settings)) return {{}, Refusal::ValuesLost};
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
    const ProxyState own = usersOwn(before, address);
    next.PrevValues = own.values;
    next.PrevConnections = own.connections;
    next.PrevEnable = integerOf(registryValueOf(*findValue(own.values, "ProxyEnable"))).value_or(0);
    next.PrevServer = textOf(registryValueOf(*findValue(own.values, "ProxyServer"))).value_or("");
    next.FormerServer.clear();
  } else {
    next.FormerServer = addressInForce(recordBefore, before);
  }
  next.HasPrev = true;
  next.OurServer = address;
  next.Connected = label;
  next.State = Life::On;
  next.Since = millisecondsNow();
  // The one save of a connect. From here a start decides from what is in force.
  if (WinError error = settings.saveBeforeChange(next)) return {error};

  const ProxyState saved = savedProxyState(key, next);
  Writes writes(key, next, saved, OnTheirs::Stop);
  if (WinError error = writeLegacyProxy(writes, before, address)) {
    putBack(settings, key, next, before, recordBefore);
    return {error};
  }
  writeConnectionsProxy(writes, before.connections, address);
  refreshProxySettings();

  // What is in force now against what the switch wrote: a part someone else
  // wrote, before or after our writes, is theirs to keep.
  Judgement after;
  if (WinError error = judge(key, next, saved, after)) return {error};
  if (writes.othersWriting() || after.anyTheirs() || !isOurs(after.legacyAlone.manual)) {
    SwitchResult result = restore(settings, key);
    if (result.error) return result;
    return {{}, Refusal::ChangedSinceSwitch};
  }
  if (!after.inForce() || !takenByWindows(address)) {
    putBack(settings, key, next, before, recordBefore);
    return {{}, Refusal::NotTakenByWindows};
  }
  return {};
}

SwitchResult clearSystemProxy(Settings& settings) {
  SettingsKey key;
  if (WinError error = openInternetSettings(key)) return {error};
  if (settings.record().State == Life::Lost) return switchProxyOff(settings, key);
  // With no switch on record, the setting in force is the user's own.
  if (settings.record().State == Life::Nothing) return {};
  return restore(settings, key);
}

bool ourProxyInForce(const Config& record) {
  SettingsKey key;
  if (openInternetSettings(key) || key.missing) return false;
  if (policyControlsProxy()) return false;
  Judgement judgement;
  if (judge(key, record, savedProxyState(key, record), judgement)) return false;
  return judgement.inForce();
}

SwitchResult letGo(Settings& settings) {
  SettingsKey key;
  if (WinError error = openInternetSettings(key)) return {error};
  SwitchResult result = restore(settings, key);
  // The organisation's policy has taken the setting over: someone else's too.
  if (!result && policyControlsProxy()) result.refusal = Refusal::ChangedSinceSwitch;
  return result;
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
  SettingsKey key;
  openInternetSettings(key);
  const ProxyState saved = savedProxyState(key, next);
  Writes writes(key, next, saved, OnTheirs::GoOn);
  writeConnectionsProxy(writes, theirs, record.OurServer);
  refreshProxySettings();
  return {{}, theirs.size()};
}

bool manualProxyInForce() { return manualServerInForce().has_value(); }

void refreshProxySettings() { notifyProxyChanged(); }

std::string describeOutcome(const SwitchResult& result) {
  if (result.error) return "failed, error " + std::to_string(result.error.code);
  switch (result.refusal) {
    case Refusal::None: return "done";
    case Refusal::PolicyControlsProxy: return "refused: policy controls the proxy";
    case Refusal::NotTakenByWindows: return "refused: not taken by Windows";
    case Refusal::ChangedSinceSwitch: return "done, parts someone else changed left as they are";
    case Refusal::ValuesLost: return "refused: the user's values are lost";
  }
  return "";
}
