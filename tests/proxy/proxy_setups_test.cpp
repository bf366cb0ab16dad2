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

bool operator==(const RawValue& a, const RawValue& b) {
  return a.present == b.present && (!a.present || (a.type == b.type && a.data == b.data));
}

class ProxySetups : public testing::Test {
 protected:
  // The switch is what is being tested, not the locations, which answer as if there.
  ProxySetups() {
    locationCheck = [](const std::string&, uint16_t, std::chrono::milliseconds) { return LocationAnswer::Forwards; };
  }
  ~ProxySetups() override { locationCheck = checkLocation; }

  void put(const UserSetup& setup, WinInetModel& model) {
    for (const wchar_t* name : legacyNames) deleteValue(name);
    for (const auto& [name, value] : setup.legacy) writeRaw(name.c_str(), value);
    model.connections = setup.connections;
    model.active = setup.active;
    config = Config{};
    DeleteFileW(toWide(appData.settingsFile()).c_str());
    loadConfig();
  }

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
};

TEST_F(ProxySetups, ConnectedChromiumUsesTheLocationAndTheDisconnectPutsTheSetupBackExactly) {
  for (Platform platform : {Platform::Windows, Platform::Wine}) {
    for (const UserSetup& setup : setups) {
      SCOPED_TRACE(std::string(setup.name) + (platform == Platform::Wine ? " on Wine" : " on Windows"));
      ModelInPlace in(platform);
      put(setup, in.model);
      const Snapshot before = snapshot(in.model);

      ASSERT_EQ(goConnect("10.0.0.5", 81, "Germany \u00b7 Berlin"), "");
      EXPECT_EQ(in.model.chromiumUses(), location);
      EXPECT_FALSE(readRaw(L"AutoConfigURL").present) << "no script while connected";
      EXPECT_EQ(appData.storedConfig(), config);
      // An older copy of the program, which reads the five members alone, finds the user's two values there.
      auto stored = [&](const wchar_t* name) {
        auto found = setup.legacy.find(name);
        if (found == setup.legacy.end()) return RegistryValue{};
        const RawValue& raw = found->second;
        return RegistryValue{true, raw.type, std::string(raw.data.begin(), raw.data.end())};
      };
      EXPECT_EQ(config.PrevEnable, integerOf(stored(L"ProxyEnable")).value_or(0));
      EXPECT_EQ(config.PrevServer, textOf(stored(L"ProxyServer")).value_or(""));

      ASSERT_EQ(goDisconnect(), "");
      expectSame(snapshot(in.model), before);
      EXPECT_FALSE(config.HasPrev);
      EXPECT_EQ(readFileBytes(appData.settingsFile()),
                encodeConfig(Config{config.InstallID, config.PrevEnable, config.PrevServer, false, ""}))
          << "not connected, the file has the five members alone";
    }
  }
}

TEST_F(ProxySetups, AKillAtAnyCallOfAConnectOrDisconnectLosesNothing) {
  struct World {
    const char* name;
    Platform platform;
    bool takesWrites;  // false: the connect is refused after its writes, which it puts back
  } worlds[] = {
      {" on Windows", Platform::Windows, true},
      {" on Wine", Platform::Wine, true},
      {" on a Windows that doesn't take the switch", Platform::Windows, false},
  };
  for (const World& world : worlds) {
    for (const UserSetup& setup : setups) {
      const Platform platform = world.platform;
      ModelInPlace in(platform);
      in.model.takesWrites = world.takesWrites;
      long calls = 0;
      {
        put(setup, in.model);
        CountCalls count;
        goConnect("10.0.0.5", 81, "Germany \u00b7 Berlin");
        goDisconnect();
        calls = callsMade;
      }
      for (long kill = 0; kill <= calls; ++kill) {
        SCOPED_TRACE(std::string(setup.name) + world.name + ", killed at call " + std::to_string(kill) + " of " +
                     std::to_string(calls));
        put(setup, in.model);
        const Snapshot before = snapshot(in.model);
        {
          CountCalls count;
          killedAt = kill;
          goConnect("10.0.0.5", 81, "Germany \u00b7 Berlin");
          goDisconnect();
        }
        // The next start: a disconnect where the record says one is due.
        config = Config{};
        loadConfig();
        if (config.HasPrev) EXPECT_EQ(goDisconnect(), "");
        expectSame(snapshot(in.model), before);
      }
    }
  }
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
      const std::string fileBefore = readFileBytes(appData.settingsFile());
      const Config recordBefore = config;

      EXPECT_EQ(goConnect("10.0.0.5", 81, "Germany \u00b7 Berlin"), c.message);
      if (c.message.empty()) {
        EXPECT_EQ(goDisconnect(), "");
      } else {
        EXPECT_EQ(config, recordBefore);
      }
      expectSame(snapshot(in.model), before);
      EXPECT_EQ(readFileBytes(appData.settingsFile()), fileBefore);
      RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Policies");
    }
  }
}

TEST_F(ProxySetups, ASettingChangedSinceTheSwitchIsLeftAsItIs) {
  for (Platform platform : {Platform::Windows, Platform::Wine}) {
    SCOPED_TRACE(platform == Platform::Wine ? "on Wine" : "on Windows");
    ModelInPlace in(platform);
    put(setups[1], in.model);  // the user's own proxy
    ASSERT_EQ(goConnect("10.0.0.5", 81, "Germany \u00b7 Berlin"), "");
    // A save of the disconnect's record failed, so the next start is still
    // connected; meanwhile the user sets another proxy by hand.
    const Options byHand{PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"new.corp:8080", L"*.new.example"};
    in.model.setByHand(L"", byHand);
    const Snapshot theirs = snapshot(in.model);
    config = Config{};
    loadConfig();
    ASSERT_TRUE(config.HasPrev);

    EXPECT_EQ(goDisconnect(), "Proxy kisi aur ne badla, use waise hi chhoda.");
    expectSame(snapshot(in.model), theirs);
    // The page still says connected; its next disconnect has nothing of ours to put back.
    EXPECT_EQ(goDisconnect(), "");
    expectSame(snapshot(in.model), theirs);
    EXPECT_FALSE(config.HasPrev);
    EXPECT_EQ(config.Connected, "");
    EXPECT_EQ(readFileBytes(appData.settingsFile()),
              encodeConfig(Config{config.InstallID, config.PrevEnable, config.PrevServer, false, ""}));
  }
}

}  // namespace
