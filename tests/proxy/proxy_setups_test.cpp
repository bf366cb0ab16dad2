// The switch on the user setups Wine can't show, behind the system-call seam:
// a model of WinINet's per-connection store in place of wininet.dll and
// rasapi32.dll, over the real (Wine) registry of a test user. It follows what
// Windows and Wine are known to do: the flags as the user set them (refused
// by Wine), dial-up entries whose options win while one is connected, the
// legacy values WinINet writes from a connection's options, policy values,
// and a store that doesn't take a write. What Chromium would use is worked
// out from the store with its precedence: automatic detection, then the
// setup script, then the manual proxy.
#include <gtest/gtest.h>

#include <windows.h>

#include <raserror.h>
#include <wininet.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "host/bridge.h"
#include "proxy/proxy.h"
#include "settings/settings.h"
#include "tests/support/system_call_override.h"
#include "tests/support/win32_fixtures.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

constexpr wchar_t legacyNames[][16] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};
constexpr char location[] = "10.0.0.5:81";

struct Options {
  DWORD flags = PROXY_TYPE_DIRECT;
  std::wstring server, bypass, script;
  bool operator==(const Options&) const = default;
};

// The two WinINets the switch must work with.
enum class Platform { Windows, Wine };

// WinINet's per-connection store and the phone book, as the facts about
// Windows and Wine describe them. On Windows each connection keeps its own
// options and a write to the LAN connection also writes the legacy values;
// Wine answers from the legacy values alone, refuses FLAGS_UI, writes only
// ProxyEnable and ProxyServer, fails REFRESH and has no dial-up entries.
class WinInetModel {
 public:
  explicit WinInetModel(Platform platform) : platform_(platform) { current = this; }
  ~WinInetModel() { current = nullptr; }

  Platform platform() const { return platform_; }
  std::map<std::wstring, Options> connections{{L"", Options{}}};  // "" is the LAN connection
  std::wstring active;       // the connection in force: a connected dial-up entry, or the LAN
  bool takesWrites = true;   // false: a write succeeds but the store keeps what it had

  // The store as Windows keeps it: only meaningful there.
  std::map<std::wstring, Options> store() const { return platform_ == Platform::Wine ? std::map<std::wstring, Options>{} : connections; }

  // Where Chromium sends a request for an outside host: "direct", the manual
  // proxy, or "detected"/"script" when those win over it.
  std::string chromiumUses() const {
    Options in = optionsOf(active);
    if (in.flags & PROXY_TYPE_AUTO_DETECT) return "detected";
    if ((in.flags & PROXY_TYPE_AUTO_PROXY_URL) && !in.script.empty()) return "script";
    if (in.flags & PROXY_TYPE_PROXY) return toUtf8(in.server);
    return "direct";
  }

  // Sets a connection's options as the Settings page would.
  void setByHand(const std::wstring& name, const Options& options) {
    connections[name] = options;
    if (name.empty()) writeLegacy(options);
  }

  static inline WinInetModel* current = nullptr;

  static BOOL WINAPI setOption(void*, DWORD option, void* buffer, DWORD) {
    WinInetModel& model = *current;
    const bool wine = model.platform_ == Platform::Wine;
    switch (option) {
      case INTERNET_OPTION_SETTINGS_CHANGED: return TRUE;
      case INTERNET_OPTION_REFRESH:
        if (!wine) return TRUE;
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return FALSE;
      case INTERNET_OPTION_PROXY_SETTINGS_CHANGED:
        if (!wine) return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      case INTERNET_OPTION_PER_CONNECTION_OPTION: break;
      default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
    const std::wstring name = list->pszConnection && !wine ? list->pszConnection : L"";
    if (!model.connections.count(name)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    Options options = model.optionsOf(name);
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
      const INTERNET_PER_CONN_OPTIONW& item = list->pOptions[i];
      const std::wstring value = item.dwOption != INTERNET_PER_CONN_FLAGS && item.Value.pszValue ? item.Value.pszValue : L"";
      switch (item.dwOption) {
        case INTERNET_PER_CONN_FLAGS: options.flags = item.Value.dwValue; break;
        case INTERNET_PER_CONN_PROXY_SERVER: options.server = value; break;
        case INTERNET_PER_CONN_PROXY_BYPASS: options.bypass = value; break;
        case INTERNET_PER_CONN_AUTOCONFIG_URL: options.script = value; break;
      }
    }
    if (!model.takesWrites) return TRUE;
    if (wine) {
      // Only ProxyEnable and ProxyServer, from the flags and the server.
      model.writeValue(L"ProxyEnable", storedDword(options.flags & PROXY_TYPE_PROXY ? 1 : 0));
      model.writeValue(L"ProxyServer", options.server.empty() ? RawValue{} : storedText(options.server));
      return TRUE;
    }
    model.connections[name] = options;
    if (name.empty()) model.writeLegacy(options);
    return TRUE;
  }

  static BOOL WINAPI queryOption(void*, DWORD option, void* buffer, DWORD*) {
    WinInetModel& model = *current;
    const bool wine = model.platform_ == Platform::Wine;
    if (option != INTERNET_OPTION_PER_CONNECTION_OPTION) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
    const std::wstring name = list->pszConnection && !wine ? list->pszConnection : L"";
    if (!model.connections.count(name)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const Options options = model.optionsOf(name);
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
      if (list->pOptions[i].dwOption == INTERNET_PER_CONN_FLAGS_UI && wine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
    }
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
      INTERNET_PER_CONN_OPTIONW& item = list->pOptions[i];
      switch (item.dwOption) {
        case INTERNET_PER_CONN_FLAGS:
        case INTERNET_PER_CONN_FLAGS_UI: item.Value.dwValue = options.flags; break;
        case INTERNET_PER_CONN_PROXY_SERVER: item.Value.pszValue = copy(options.server); break;
        case INTERNET_PER_CONN_PROXY_BYPASS: item.Value.pszValue = copy(options.bypass); break;
        case INTERNET_PER_CONN_AUTOCONFIG_URL: item.Value.pszValue = copy(options.script); break;
      }
    }
    return TRUE;
  }

  static DWORD WINAPI enumEntries(const wchar_t*, const wchar_t*, RASENTRYNAMEW* entries, DWORD* size, DWORD* count) {
    WinInetModel& model = *current;
    *count = 0;
    if (model.platform_ == Platform::Wine) return 0;
    std::vector<std::wstring> names;
    for (const auto& [name, options] : model.connections) {
      if (!name.empty()) names.push_back(name);
    }
    const DWORD needed = DWORD(names.size() * sizeof(RASENTRYNAMEW));
    if (*size < needed) {
      *size = needed;
      return ERROR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < names.size(); ++i) wcscpy_s(entries[i].szEntryName, names[i].c_str());
    *count = DWORD(names.size());
    return 0;
  }

 private:
  // What a query answers for a connection: on Wine, worked out from the legacy values.
  Options optionsOf(const std::wstring& name) const {
    if (platform_ == Platform::Windows) return connections.at(name);
    Options options;
    options.flags = dwordValue(L"ProxyEnable").value_or(0) ? PROXY_TYPE_PROXY : PROXY_TYPE_DIRECT;
    options.server = textValue(L"ProxyServer").value_or(L"");
    options.bypass = textValue(L"ProxyOverride").value_or(L"");
    return options;
  }

  // The legacy values Windows writes from the LAN connection's options.
  void writeLegacy(const Options& options) const {
    writeValue(L"ProxyEnable", storedDword(options.flags & PROXY_TYPE_PROXY ? 1 : 0));
    writeValue(L"ProxyServer", options.server.empty() ? RawValue{} : storedText(options.server));
    writeValue(L"ProxyOverride", options.bypass.empty() ? RawValue{} : storedText(options.bypass));
    const bool script = (options.flags & PROXY_TYPE_AUTO_PROXY_URL) && !options.script.empty();
    writeValue(L"AutoConfigURL", script ? storedText(options.script) : RawValue{});
  }
  static void writeValue(const wchar_t* name, const RawValue& value) {
    if (value.present) writeRaw(name, value);
    else deleteValue(name);
  }

  static wchar_t* copy(const std::wstring& value) {
    if (value.empty()) return nullptr;
    auto* out = static_cast<wchar_t*>(GlobalAlloc(GMEM_FIXED, (value.size() + 1) * sizeof(wchar_t)));
    wcscpy(out, value.c_str());
    return out;
  }

  Platform platform_;
};

// While it lives, the seam's WinINet and dial-up entries go to the model.
class ModelInPlace {
 public:
  explicit ModelInPlace(Platform platform) : model(platform) {}
  WinInetModel model;

 private:
  OverrideSystemCall<SystemCalls::InternetSetOption> set_{&SystemCalls::setInternetOption, WinInetModel::setOption};
  OverrideSystemCall<SystemCalls::InternetQueryOption> query_{&SystemCalls::queryInternetOption,
                                                              WinInetModel::queryOption};
  OverrideSystemCall<SystemCalls::RasEnumEntries> enum_{&SystemCalls::enumRasEntries, WinInetModel::enumEntries};
};

// Counts every call through the seam; from the chosen one on, the process
// counts as killed: its calls reach nothing and fail.
long callsMade = 0;
long killedAt = -1;  // below zero: never

template <auto entry>
struct Counted;

template <class Result, class... Args, Result (*SystemCalls::*entry)(Args...)>
struct Counted<entry> {
  static inline Result (*real)(Args...) = nullptr;
  static Result WINAPI call(Args... args) {
    const bool killed = killedAt >= 0 && callsMade >= killedAt;
    ++callsMade;
    if (!killed) return real(args...);
    // An error that no caller waits out or tries again.
    SetLastError(ERROR_PROCESS_ABORTED);
    if constexpr (std::is_same_v<Result, BOOL>) return FALSE;
    else if constexpr (std::is_pointer_v<Result>) return Result(INVALID_HANDLE_VALUE);
    else return Result(ERROR_PROCESS_ABORTED);
  }
};

// The entry's counted stand-in, over what the entry holds now.
template <auto entry>
auto counted() {
  Counted<entry>::real = systemCalls.*entry;
  return Counted<entry>::call;
}

// While it lives every entry of the seam is counted.
class CountCalls {
 public:
  CountCalls() { callsMade = 0, killedAt = -1; }
  ~CountCalls() { killedAt = -1; }

 private:
  template <auto entry>
  using Guard = OverrideSystemCall<std::remove_reference_t<decltype(std::declval<SystemCalls>().*entry)>>;
  Guard<&SystemCalls::openKey> a_{&SystemCalls::openKey, counted<&SystemCalls::openKey>()};
  Guard<&SystemCalls::queryValue> b_{&SystemCalls::queryValue, counted<&SystemCalls::queryValue>()};
  Guard<&SystemCalls::setValue> c_{&SystemCalls::setValue, counted<&SystemCalls::setValue>()};
  Guard<&SystemCalls::deleteValue> d_{&SystemCalls::deleteValue, counted<&SystemCalls::deleteValue>()};
  Guard<&SystemCalls::createFile> e_{&SystemCalls::createFile, counted<&SystemCalls::createFile>()};
  Guard<&SystemCalls::readFile> f_{&SystemCalls::readFile, counted<&SystemCalls::readFile>()};
  Guard<&SystemCalls::writeFile> g_{&SystemCalls::writeFile, counted<&SystemCalls::writeFile>()};
  Guard<&SystemCalls::flushFile> h_{&SystemCalls::flushFile, counted<&SystemCalls::flushFile>()};
  Guard<&SystemCalls::moveFile> i_{&SystemCalls::moveFile, counted<&SystemCalls::moveFile>()};
  Guard<&SystemCalls::deleteFile> m_{&SystemCalls::deleteFile, counted<&SystemCalls::deleteFile>()};
  Guard<&SystemCalls::setInternetOption> j_{&SystemCalls::setInternetOption, counted<&SystemCalls::setInternetOption>()};
  Guard<&SystemCalls::queryInternetOption> k_{&SystemCalls::queryInternetOption,
                                              counted<&SystemCalls::queryInternetOption>()};
  Guard<&SystemCalls::enumRasEntries> l_{&SystemCalls::enumRasEntries, counted<&SystemCalls::enumRasEntries>()};
};

// A user's setup: the legacy values and, on Windows, the store's connections.
struct UserSetup {
  const char* name;
  std::map<std::wstring, RawValue> legacy;
  std::map<std::wstring, Options> connections{{L"", Options{}}};
  std::wstring active;
};

const UserSetup setups[] = {
    {"plain", {{L"ProxyEnable", storedDword(0)}}},
    {"own proxy",
     {{L"ProxyEnable", storedDword(1)}, {L"ProxyServer", storedText(L"corp:3128")}},
     {{L"", {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"corp:3128"}}}},
    {"automatic detection", {{L"ProxyEnable", storedDword(0)}}, {{L"", {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT}}}},
    {"a script URL",
     {{L"ProxyEnable", storedDword(0)}, {L"AutoConfigURL", storedText(L"http://wpad.corp.example/proxy.pac")}},
     {{L"", {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, L"", L"", L"http://wpad.corp.example/proxy.pac"}}}},
    {"own bypass list",
     {{L"ProxyEnable", storedDword(1)}, {L"ProxyServer", storedText(L"corp:3128")}, {L"ProxyOverride", storedText(L"*.corp.example;<local>")}},
     {{L"", {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"corp:3128", L"*.corp.example;<local>"}}}},
    {"two dial-up entries, one connected",
     {{L"ProxyEnable", storedDword(0)}},
     {{L"", Options{}},
      {L"DSL", {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT}},
      {L"Office VPN", {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_DETECT, L"vpn:8080", L"<local>"}}},
     L"Office VPN"},
    {"values absent", {}},
    {"odd types",
     {{L"ProxyEnable", RawValue{true, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}},
      {L"ProxyServer", storedText(L"%CORP_PROXY%", REG_EXPAND_SZ)},
      {L"ProxyOverride", RawValue{true, REG_BINARY, {1, 2, 3}}}},
     {{L"", {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"%CORP_PROXY%"}}}},
};

// The user's whole setup as it stands: the four legacy values and the store.
struct Snapshot {
  std::vector<RawValue> legacy;
  std::map<std::wstring, Options> store;
};

Config unnumbered(Config record) {
  record.Seq = 0;
  return record;
}

// The record of no switch, with what an older program finds in its five members.
Config disconnected(const Config& record) {
  Config none{record.InstallID, record.PrevEnable, record.PrevServer, false, ""};
  none.Seq = record.Seq;
  return none;
}

bool operator==(const RawValue& a, const RawValue& b) {
  return a.present == b.present && (!a.present || (a.type == b.type && a.data == b.data));
}

// While it lives, HKEY_LOCAL_MACHINE of this process is an empty key of the test's own.
class TestLocalMachine {
 public:
  TestLocalMachine() {
    RegCreateKeyExW(HKEY_CURRENT_USER, L"machine", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_);
  }
  ~TestLocalMachine() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"machine");
  }
  TestLocalMachine(const TestLocalMachine&) = delete;
  TestLocalMachine& operator=(const TestLocalMachine&) = delete;

 private:
  HKEY key_ = nullptr;
};

// The test's keys are volatile, and so must their children be.
void setPolicy(HKEY root, const wchar_t* path, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

constexpr wchar_t machinePolicy[] = L"SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t lockPolicy[] = L"Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";

class ProxySetups : public testing::Test {
 protected:

  void put(const UserSetup& setup, WinInetModel& model) {
    for (const wchar_t* name : legacyNames) deleteValue(name);
    for (const auto& [name, value] : setup.legacy) writeRaw(name.c_str(), value);
    model.connections = setup.connections;
    model.active = setup.active;
    DeleteFileW(toWide(appData.settingsFile()).c_str());
    setSettingsCopy(appData.settingsFile(), std::nullopt);
    start();
  }

  // A start of the program: the record read and settled against what is in force.
  void start() {
    bridge.reset();
    settings.load();
    // The switch is what is being tested, not the locations, which answer as if there.
    bridge.emplace(settings, [](const std::string&, uint16_t, std::chrono::milliseconds) { return LocationAnswer::Forwards; });
  }
  std::string connect() { return bridge->connect("10.0.0.5", 81, "Germany \u00b7 Berlin"); }
  std::string disconnect() { return bridge->disconnect(); }
  const Config& record() const { return settings.record(); }

  Snapshot snapshot(const WinInetModel& model) {
    Snapshot now{{}, model.store()};
    for (const wchar_t* name : legacyNames) now.legacy.push_back(readRaw(name));
    return now;
  }

  void expectSame(const Snapshot& now, const Snapshot& before) {
    for (size_t i = 0; i < before.legacy.size(); ++i) {
      EXPECT_TRUE(now.legacy[i] == before.legacy[i]) << toUtf8(legacyNames[i]) << " is not as the user had it";
    }
    EXPECT_TRUE(now.store == before.store) << "a connection's options are not as the user had them";
  }

  TestCurrentUser testUser;
  TempAppData appData;
  Settings settings;
  std::optional<Bridge> bridge;
  std::optional<TestLocalMachine> machine;  // a machine of the test's own, for a policy that arrives
};

TEST_F(ProxySetups, ConnectedChromiumUsesTheLocationAndTheDisconnectPutsTheSetupBackExactly) {
  for (Platform platform : {Platform::Windows, Platform::Wine}) {
    for (const UserSetup& setup : setups) {
      SCOPED_TRACE(std::string(setup.name) + (platform == Platform::Wine ? " on Wine" : " on Windows"));
      ModelInPlace in(platform);
      put(setup, in.model);
      const Snapshot before = snapshot(in.model);

      ASSERT_EQ(connect(), "");
      EXPECT_EQ(in.model.chromiumUses(), location);
      EXPECT_FALSE(readRaw(L"AutoConfigURL").present) << "no script while connected";
      EXPECT_EQ(appData.storedConfig(), record());
      // An older copy of the program, which reads the five members alone, finds the user's two values there.
      auto stored = [&](const wchar_t* name) {
        auto found = setup.legacy.find(name);
        if (found == setup.legacy.end()) return RegistryValue{};
        const RawValue& raw = found->second;
        return RegistryValue{true, raw.type, std::string(raw.data.begin(), raw.data.end())};
      };
      EXPECT_EQ(record().PrevEnable, integerOf(stored(L"ProxyEnable")).value_or(0));
      EXPECT_EQ(record().PrevServer, textOf(stored(L"ProxyServer")).value_or(""));

      ASSERT_EQ(disconnect(), "");
      expectSame(snapshot(in.model), before);
      EXPECT_FALSE(record().HasPrev);
      EXPECT_EQ(readFileBytes(appData.settingsFile()), encodeConfig(disconnected(record())))
          << "not connected, the file has the five members and its sequence number alone";
    }
  }
}

// At every call a connect and a disconnect make, killed, then started again:
// the page says Connected exactly when Chromium goes through the location,
// and a later connect and disconnect, after the user set a proxy of their
// own, never write an old value over it.
TEST_F(ProxySetups, AKillAtAnyCallOfAConnectOrDisconnectLeavesTheTruthAndLosesNothing) {
  struct World {
    const char* name;
    Platform platform;
    bool takesWrites;  // false: the connect is refused after its writes, which it puts back
    bool connectedBefore;  // to another location, before the connect that is killed
  } worlds[] = {
      {" on Windows", Platform::Windows, true, false},
      {" on Wine", Platform::Wine, true, false},
      {" on a Windows that doesn't take the switch", Platform::Windows, false, false},
      {" on Windows, from another location", Platform::Windows, true, true},
      {" on Wine, from another location", Platform::Wine, true, true},
  };
  const Options newerByHand{PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"new.corp:8080", L"*.new.example"};
  for (const World& world : worlds) {
    for (const UserSetup& setup : setups) {
      ModelInPlace in(world.platform);
      auto run = [&] {
        if (world.connectedBefore) ASSERT_EQ(bridge->connect("10.0.0.6", 82, "France \u00b7 Paris"), "");
      };
      long calls = 0;
      {
        put(setup, in.model);
        run();
        in.model.takesWrites = world.takesWrites;
        CountCalls count;
        connect();
        disconnect();
        calls = callsMade;
      }
      for (long kill = 0; kill <= calls; ++kill) {
        SCOPED_TRACE(std::string(setup.name) + world.name + ", killed at call " + std::to_string(kill) + " of " +
                     std::to_string(calls));
        in.model.takesWrites = true;
        put(setup, in.model);
        const Snapshot before = snapshot(in.model);
        run();
        in.model.takesWrites = world.takesWrites;
        {
          CountCalls count;
          killedAt = kill;
          connect();
          disconnect();
        }
        in.model.takesWrites = true;

        start();
        const bool ours = in.model.chromiumUses() == location || in.model.chromiumUses() == "10.0.0.6:82";
        EXPECT_EQ(bridge->state()["connected"] != "", ours) << "Chromium uses " << in.model.chromiumUses();
        if (ours) EXPECT_EQ(disconnect(), "");
        expectSame(snapshot(in.model), before);
        EXPECT_EQ(record().State, Life::Nothing);

        // The user's own newer setting, and a connect and a disconnect after it.
        in.model.setByHand(L"", newerByHand);
        const Snapshot theirs = snapshot(in.model);
        ASSERT_EQ(connect(), "");
        ASSERT_EQ(disconnect(), "");
        expectSame(snapshot(in.model), theirs);
      }
    }
  }
}

TEST_F(ProxySetups, WhatCantWorkIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(WinInetModel&)> arrange;
    std::string message;
    bool windowsOnly = false;  // Wine's WinINet answers from the legacy values we write
  } cases[] = {
      {"the setting kept per machine", [](WinInetModel&) { setPolicy(HKEY_LOCAL_MACHINE, machinePolicy, L"ProxySettingsPerUser", 0); },
       "Proxy setting organisation ke control mein hai."},
      {"the setting locked for the user", [](WinInetModel&) { setPolicy(HKEY_CURRENT_USER, lockPolicy, L"Proxy", 1); },
       "Proxy setting organisation ke control mein hai."},
      {"the setting locked for the machine", [](WinInetModel&) { setPolicy(HKEY_LOCAL_MACHINE, lockPolicy, L"Proxy", 1); },
       "Proxy setting organisation ke control mein hai."},
      {"per user by policy, unlocked", [](WinInetModel&) {
         setPolicy(HKEY_LOCAL_MACHINE, machinePolicy, L"ProxySettingsPerUser", 1);
         setPolicy(HKEY_CURRENT_USER, lockPolicy, L"Proxy", 0);
       }, ""},
      {"a store that doesn't take the write", [](WinInetModel& model) { model.takesWrites = false; },
       "Windows ne proxy setting nahi li.", true},
  };
  for (Platform platform : {Platform::Windows, Platform::Wine}) {
    for (const Case& c : cases) {
      if (c.windowsOnly && platform == Platform::Wine) continue;
      SCOPED_TRACE(std::string(c.name) + (platform == Platform::Wine ? " on Wine" : " on Windows"));
      ModelInPlace in(platform);
      TestLocalMachine machine;
      put(setups[2], in.model);  // automatic detection, which a refused switch must leave on
      RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Policies");
      c.arrange(in.model);
      const Snapshot before = snapshot(in.model);
      const Config recordBefore = record();

      EXPECT_EQ(connect(), c.message);
      if (c.message.empty()) EXPECT_EQ(disconnect(), "");
      expectSame(snapshot(in.model), before);
      // No switch on record, as before; the refused switch may have saved and forgotten one.
      EXPECT_EQ(disconnected(record()), record());
      EXPECT_EQ(unnumbered(appData.storedConfig()), unnumbered(recordBefore));
      RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Policies");
    }
  }
}

// While connected, someone else changes one part of the setting, or spells
// the location another way. A start then finds the program connected exactly
// when the proxy is still ours; the disconnect puts back each part still
// ours and leaves each part they changed as they set it.
TEST_F(ProxySetups, EachPartChangedByOthersStaysAndEachPartStillOursGoesBack) {
  const UserSetup& user = setups[4];  // the user's own proxy and bypass list
  const std::wstring userBypass = L"*.corp.example;<local>";
  const std::wstring ourBypass = userBypass + L";localhost;127.0.0.1";
  const std::wstring script = L"http://wpad.corp.example/proxy.pac";
  // The Settings page writes the whole LAN setting, the enable flag with the server.
  auto byHand = [&](const std::wstring& server, const std::wstring& bypass = L"", DWORD flags = 0) {
    return [=](WinInetModel& model) {
      model.setByHand(L"", {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | flags, server, bypass.empty() ? ourBypass : bypass,
                            flags ? script : L""});
    };
  };
  // What a program that writes only the legacy values leaves.
  auto legacyServer = [](const std::wstring& server) {
    return [=](WinInetModel&) { writeRaw(L"ProxyServer", storedText(server)); };
  };
  constexpr char changed[] = "Proxy kisi aur ne badla, use waise hi chhoda.";
  struct Case {
    const char* name;
    std::function<void(WinInetModel&)> change;
    bool stillOurs;   // our proxy is in force after the change
    bool partTheirs;  // some part is someone else's now
    std::wstring serverAfter, bypassAfter;  // the legacy values after the disconnect
    bool scriptAfter = false;
    bool keyAfter = true;  // the Internet Settings key is there after the disconnect
  } cases[] = {
      {"nothing", [](WinInetModel&) {}, true, false, L"corp:3128", userBypass},
      {"the location in capitals", legacyServer(L"DE.FENRO.TEST:8888"), true, false, L"corp:3128", userBypass},
      {"the location with spaces around it", legacyServer(L" de.fenro.test:8888 "), true, false, L"corp:3128",
       userBypass},
      {"the location with an empty last entry", legacyServer(L"de.fenro.test:8888;"), true, false, L"corp:3128",
       userBypass},
      {"the location for each scheme", legacyServer(L"http=de.fenro.test:8888;https=DE.fenro.test:8888"), true, false,
       L"corp:3128", userBypass},
      {"the location for each scheme, with spaces",
       legacyServer(L"http = de.fenro.test:8888 ; https=de.fenro.test:8888;"), true, false, L"corp:3128", userBypass},
      {"the location respelt by hand", byHand(L"De.Fenro.Test:8888"), true, false, L"corp:3128", userBypass},
      {"another port", legacyServer(L"de.fenro.test:8889"), false, true, L"de.fenro.test:8889", userBypass},
      {"the location for one scheme, another for the next", legacyServer(L"http=de.fenro.test:8888;https=other:1"),
       false, true, L"http=de.fenro.test:8888;https=other:1", userBypass},
      {"the server set by hand", byHand(L"new.corp:8080"), false, true, L"new.corp:8080", userBypass},
      {"the server set by hand to the user's own", byHand(L"corp:3128"), false, false, L"corp:3128", userBypass},
      {"the bypass list set by hand", [](WinInetModel&) { writeRaw(L"ProxyOverride", storedText(L"*.mine.example")); },
       true, true, L"corp:3128", L"*.mine.example"},
      {"a setup script added", byHand(L"de.fenro.test:8888", L"", PROXY_TYPE_AUTO_PROXY_URL), false, true,
       L"corp:3128", userBypass, true},
      // Per scheme, HTTPS goes direct without an entry of its own, or to the
      // SOCKS proxy: only http, https and a bare entry all naming us is ours.
      {"the location for http alone", legacyServer(L"http=de.fenro.test:8888"), false, true,
       L"http=de.fenro.test:8888", userBypass},
      {"the location for socks alone", legacyServer(L"socks=de.fenro.test:8888"), false, true,
       L"socks=de.fenro.test:8888", userBypass},
      {"the location bare and another for https", legacyServer(L"de.fenro.test:8888;https=other:1"), false, true,
       L"de.fenro.test:8888;https=other:1", userBypass},
      {"the location for http and https, another for ftp",
       legacyServer(L"http=de.fenro.test:8888;https=de.fenro.test:8888;ftp=other:21"), true, false, L"corp:3128",
       userBypass},
      // Someone deleted the whole key, the connections' options with it: nothing of ours is left to put back.
      {"the Internet Settings key deleted",
       [](WinInetModel& model) {
         RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
         for (auto& [name, options] : model.connections) options = Options{};
       },
       false, true, L"", L"", false, false},
      // The organisation's policy keeps the setting per machine from now: ours has no effect.
      {"a policy that keeps the setting per machine", [this](WinInetModel&) {
         machine.emplace();
         setPolicy(HKEY_LOCAL_MACHINE, machinePolicy, L"ProxySettingsPerUser", 0);
       }, false, true, L"corp:3128", userBypass},
      {"a policy that locks the setting", [this](WinInetModel&) {
         setPolicy(HKEY_CURRENT_USER, lockPolicy, L"Proxy", 1);
       }, false, true, L"corp:3128", userBypass},
  };
  for (Platform platform : {Platform::Windows, Platform::Wine}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (platform == Platform::Wine ? " on Wine" : " on Windows"));
      ModelInPlace in(platform);
      put(user, in.model);
      const Snapshot before = snapshot(in.model);
      ASSERT_EQ(bridge->connect("de.fenro.test", 8888, "Germany \u00b7 Frankfurt"), "");
      c.change(in.model);

      start();
      nlohmann::json state = bridge->state();
      EXPECT_EQ(state["connected"] != "", c.stillOurs) << state.dump();
      if (c.stillOurs) {
        EXPECT_EQ(state["notice"], "");
        EXPECT_EQ(disconnect(), c.partTheirs ? changed : "");
      } else {
        // The start let go of the proxy, and says so where a part was someone
        // else's; the page's disconnect has nothing left to do.
        EXPECT_EQ(state["notice"], c.partTheirs ? changed : "");
        EXPECT_EQ(disconnect(), "");
      }
      EXPECT_EQ(record().State, Life::Nothing);
      if (c.keyAfter) {
        EXPECT_EQ(textValue(L"ProxyServer"), c.serverAfter);
        EXPECT_EQ(textValue(L"ProxyOverride"), c.bypassAfter);
      } else {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND)
            << "nothing was written back into a key someone deleted";
        if (key) RegCloseKey(key);
        RegCreateKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr);
        RegCloseKey(key);
      }
      EXPECT_EQ(readRaw(L"AutoConfigURL").present, c.scriptAfter);
      if (!c.partTheirs) expectSame(snapshot(in.model), before);
      RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Policies");
      machine.reset();
    }
  }
}

// The same changes met by the page's disconnect in the run that connected.
TEST_F(ProxySetups, ADisconnectAfterOthersChangedAPartSaysSoAndPutsBackTheRest) {
  for (Platform platform : {Platform::Windows, Platform::Wine}) {
    SCOPED_TRACE(platform == Platform::Wine ? "on Wine" : "on Windows");
    ModelInPlace in(platform);
    put(setups[4], in.model);
    ASSERT_EQ(connect(), "");
    in.model.setByHand(L"", {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"new.corp:8080", L"*.corp.example;<local>;localhost;127.0.0.1"});

    EXPECT_EQ(disconnect(), "Proxy kisi aur ne badla, use waise hi chhoda.");
    EXPECT_EQ(textValue(L"ProxyServer"), L"new.corp:8080");
    EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
    EXPECT_EQ(textValue(L"ProxyOverride"), L"*.corp.example;<local>") << "our bypass entries go";
    EXPECT_EQ(in.model.chromiumUses(), "new.corp:8080");
    // The page still says connected; its next disconnect has nothing of ours to put back.
    EXPECT_EQ(disconnect(), "");
    EXPECT_FALSE(record().HasPrev);
    EXPECT_EQ(record().Connected, "");
    EXPECT_EQ(readFileBytes(appData.settingsFile()), encodeConfig(disconnected(record())));
  }
}

// A dial-up or VPN entry made or connected while connected gets our options,
// with its own saved first, and the disconnect puts it back exactly with the rest.
TEST_F(ProxySetups, ANewConnectionWhileConnectedGetsOurOptionsAndGoesBackExactly) {
  struct Case {
    const char* name;
    const UserSetup& setup;
    Options newEntry;
  };
  const Case cases[] = {
      {"detection, over a plain setup", setups[0], {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT}},
      {"its own proxy and bypass list, beside two entries", setups[5],
       {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"hotel:3128", L"*.hotel.example"}},
      {"a script, over the user's own proxy", setups[1],
       {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, L"", L"", L"http://wpad.hotel.example/proxy.pac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelInPlace in(Platform::Windows);
    put(c.setup, in.model);
    Snapshot before = snapshot(in.model);
    ASSERT_EQ(connect(), "");

    in.model.connections[L"Hotel WiFi"] = c.newEntry;
    in.model.active = L"Hotel WiFi";
    EXPECT_EQ(in.model.chromiumUses(), c.newEntry.flags & PROXY_TYPE_PROXY ? "hotel:3128"
                                       : c.newEntry.flags & PROXY_TYPE_AUTO_DETECT ? "detected" : "script")
        << "the new entry goes around the location until covered";
    const Covered covered = coverNewConnections(settings);
    EXPECT_FALSE(covered.error);
    EXPECT_EQ(covered.connections, 1u);
    EXPECT_EQ(in.model.chromiumUses(), location);
    EXPECT_EQ(appData.storedConfig(), record()) << "the entry's own options are on the disk";
    EXPECT_EQ(coverNewConnections(settings).connections, 0u) << "an entry covered once is ours";
    EXPECT_TRUE(ourProxyInForce(record()));

    ASSERT_EQ(disconnect(), "");
    before.store[L"Hotel WiFi"] = c.newEntry;
    expectSame(snapshot(in.model), before);
    EXPECT_EQ(coverNewConnections(settings).connections, 0u) << "nothing is covered while not connected";
    EXPECT_TRUE(in.model.connections.at(L"Hotel WiFi") == c.newEntry);
  }
}

}  // namespace
