// The built FenroVPN.exe on a computer without a working browser control: it
// leaves the missing-runtime note in the temporary folder and its settings
// file, ends with status 0 and touches nothing else, however the runtime's
// registration is broken. It finds a registered runtime wherever one is, tries
// a start that may pass once more, and a window the user closes while the
// control starts ends it without the note.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.h"
#include "tests/support/win32_fixtures.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

constexpr char note[] =
    "Microsoft Edge WebView2 Runtime install karo: https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr char noteName[] = "fenro-vpn-error.txt";

const std::wstring& exePath() {
  static const std::wstring path = windowsPath(FENRO_EXE_PATH);
  return path;
}

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// Everything below the folder, as relative paths.
std::set<std::string> listing(const std::wstring& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::wstring relative = entry.path().lexically_relative(folder).wstring();
    std::replace(relative.begin(), relative.end(), L'/', L'\\');
    names.insert(toUtf8(relative));
  }
  return names;
}

// Wine without a display makes no windows unless its graphics driver is the
// null one, which it loads, as the registry names it, when a desktop gets its
// first window. The program runs on a desktop of its own made while the null
// driver is named, so its start gets past the window to the browser control.
class HeadlessDesktop {
 public:
  HeadlessDesktop() {
    DWORD disposition = 0;
    RegCreateKeyExW(HKEY_CURRENT_USER, driversKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &drivers_, &disposition);
    madeKey_ = disposition == REG_CREATED_NEW_KEY;
    wchar_t value[256] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    if (RegQueryValueExW(drivers_, L"Graphics", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) ==
        ERROR_SUCCESS)
      previous_ = value;
    setGraphics(L"null");
    desktop_ = CreateDesktopW(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  }
  ~HeadlessDesktop() {
    if (desktop_) CloseDesktop(desktop_);
    if (previous_) {
      setGraphics(*previous_);
    } else {
      RegDeleteValueW(drivers_, L"Graphics");
    }
    RegCloseKey(drivers_);
    if (madeKey_) RegDeleteKeyW(HKEY_CURRENT_USER, driversKey);
  }
  HeadlessDesktop(const HeadlessDesktop&) = delete;
  HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

  static constexpr wchar_t name[] = L"fenro-start-test";

 private:
  void setGraphics(const std::wstring& driver) {
    RegSetValueExW(drivers_, L"Graphics", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                   DWORD((driver.size() + 1) * sizeof(wchar_t)));
  }

  static constexpr wchar_t driversKey[] = L"Software\\Wine\\Drivers";

  HKEY drivers_ = nullptr;
  bool madeKey_ = false;
  HDESK desktop_ = nullptr;
  std::optional<std::wstring> previous_;
};

// Starts a program with the given folders on the headless desktop.
ChildProgram startOnHeadlessDesktop(const std::wstring& program, const TempFolder& appData, const TempFolder& temp,
                                    const TempFolder& working, ChildOptions options = {}) {
  static HeadlessDesktop headless;
  options.desktop = HeadlessDesktop::name;
  return ChildProgram(program, appData.root().wstring(), temp.root().wstring(), working.root().wstring(), options);
}

// Runs FenroVPN.exe with the given folders on the headless desktop; its exit
// status, or nothing when it couldn't start or didn't end.
std::optional<DWORD> runProgram(const TempFolder& appData, const TempFolder& temp, const TempFolder& working,
                                const ChildOptions& options = {}) {
  ChildProgram program = startOnHeadlessDesktop(exePath(), appData, temp, working, options);
  if (!program.started()) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return std::nullopt;
  }
  // Generous: only a program that hangs instead of ending gets near it.
  std::optional<DWORD> status = program.exitStatus(120000);
  if (!status) ADD_FAILURE() << "FenroVPN.exe did not end";
  return status;
}

// One place's registration of the installed runtime, as the program looks it
// up; put back as it was when the object goes.
class RuntimeRegistration {
 public:
  RuntimeRegistration(HKEY root, REGSAM view) : root_(root), view_(view) {
    HKEY key = nullptr;
    existed_ = RegOpenKeyExW(root_, runtimeRegistrationKey, 0, KEY_READ | view_, &key) == ERROR_SUCCESS;
    if (existed_) {
      original_ = read(key);
      RegCloseKey(key);
    }
  }

  ~RuntimeRegistration() {
    if (existed_) {
      set(original_);
    } else {
      remove();
    }
  }

  RuntimeRegistration(const RuntimeRegistration&) = delete;
  RuntimeRegistration& operator=(const RuntimeRegistration&) = delete;

  // No key at all, nor the parents this test made.
  void remove() {
    RegDeleteKeyExW(root_, runtimeRegistrationKey, view_, 0);
    RegDeleteKeyExW(root_, L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState", view_, 0);
    RegDeleteKeyExW(root_, L"SOFTWARE\\Microsoft\\EdgeUpdate", view_, 0);
  }

  // The key, with its folder value set to folder or missing.
  void set(const std::optional<std::wstring>& folder) { registerRuntime(root_, view_, folder); }


 private:
  static std::optional<std::wstring> read(HKEY key) {
    wchar_t value[1024] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    if (RegQueryValueExW(key, runtimeFolderValue, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(value);
  }

  HKEY root_;
  REGSAM view_;
  bool existed_ = false;
  std::optional<std::wstring> original_;
};

bool machineRegistrationPresent() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, runtimeRegistrationKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The proxy values a start must leave alone.
struct ProxyValues {
  RawValue enable = readRaw(L"ProxyEnable"), server = readRaw(L"ProxyServer"), bypass = readRaw(L"ProxyOverride");
};

void expectSameValue(const RawValue& after, const RawValue& before, const char* name) {
  EXPECT_EQ(after.present, before.present) << name;
  EXPECT_EQ(after.type, before.type) << name;
  EXPECT_EQ(after.data, before.data) << name;
}

class ProgramStart : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fileExists(toUtf8(folderOf(exePath()) + L"\\WebView2Loader.dll")))
        << "a browser-control loader beside FenroVPN.exe would be used instead of the runtime lookup";
    ASSERT_FALSE(machineRegistrationPresent()) << "a machine-wide runtime registration would be used first";
    registration.remove();
  }

  // A runtime folder whose client library is the given file, under runtimes.
  std::wstring runtimeFolder(const std::string& version, const std::string& library) {
    std::wstring folder = runtimes.root().wstring() + L"\\" + toWide(version);
    std::filesystem::path libraryPath = runtimeLibraryIn(folder);
    std::filesystem::create_directories(libraryPath.parent_path());
    std::filesystem::copy_file(windowsPath(library), libraryPath);
    return folder;
  }

  // The fake runtime's record of the calls it had: one line each.
  static std::vector<std::string> requestsTo(const std::wstring& runtime) {
    std::string path = toUtf8((std::filesystem::path(runtimeLibraryIn(runtime)).parent_path() / L"environment-request.txt").wstring());
    std::vector<std::string> lines;
    if (!fileExists(path)) return lines;
    std::string text = readFileBytes(path);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    DeleteFileW(toWide(path).c_str());
    return lines;
  }

  static std::string requestFor(const TempFolder& profileParent) {
    return "true 0 " + toUtf8(profileParent.root().wstring()) + "\\FenroVPN.exe";
  }

  // One start, with the outcome every start without the browser control has.
  void startAndExpectTheNote(const ChildOptions& options = {}) { startAndExpectTheNote(appData, temp, options); }
  void startAndExpectTheNote(const TempFolder& appData, const TempFolder& temp, const ChildOptions& options = {}) {
    ProxyValues before;
    std::optional<DWORD> status = runProgram(appData, temp, working, options);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0u);
    EXPECT_EQ(listing(temp.root().wstring()), std::set<std::string>{noteName});
    EXPECT_EQ(readFileBytes(temp.path(noteName)), note);
    EXPECT_EQ(listing(appData.root().wstring()), (std::set<std::string>{"FenroVPN", "FenroVPN\\config.json"}));
    EXPECT_EQ(listing(working.root().wstring()), std::set<std::string>{});
    ProxyValues after;
    expectSameValue(after.enable, before.enable, "ProxyEnable");
    expectSameValue(after.server, before.server, "ProxyServer");
    expectSameValue(after.bypass, before.bypass, "ProxyOverride");
  }

  Config settingsOnDisk() {
    Config saved;
    EXPECT_TRUE(decodeConfig(readFileBytes(appData.path("FenroVPN\\config.json")), saved));
    return saved;
  }

  RuntimeRegistration registration{HKEY_CURRENT_USER, 0};
  TempFolder appData, temp, working, runtimes;
};

// A record as the program saves it: with its life, and the sequence number of its save.
Config numbered(Config record, uint64_t seq, Life state = Life::Nothing) {
  record.State = state;
  record.Seq = seq;
  return record;
}

TEST_F(ProgramStart, WithoutTheBrowserControlLeavesTheNoteAndTheSettingsOnly) {
  startAndExpectTheNote();
  Config saved = settingsOnDisk();
  EXPECT_TRUE(std::regex_match(saved.InstallID, std::regex("win-[0-9a-f]{24}"))) << saved.InstallID;
  EXPECT_EQ(saved, numbered({saved.InstallID}, 1));
}

TEST_F(ProgramStart, AnExistingNoteIsOverwrittenAndTheSettingsKept) {
  writeFileBytes(temp.path(noteName), std::string(4096, 'x'));
  std::filesystem::create_directories(appData.root().wstring() + L"\\FenroVPN");
  const std::string settings =
      "{\n  \"install_id\": \"win-00112233445566778899aabb\",\n  \"prev_enable\": 1,\n  \"prev_server\": "
      "\"corp:3128\",\n  \"has_prev\": true,\n  \"connected\": \"Germany \xc2\xb7 Berlin\"\n}";
  writeFileBytes(appData.path("FenroVPN\\config.json"), settings);

  startAndExpectTheNote();
  EXPECT_EQ(readFileBytes(appData.path("FenroVPN\\config.json")), settings);

  writeFileBytes(temp.path(noteName), "short");
  startAndExpectTheNote();
}

TEST_F(ProgramStart, ABrokenRuntimeRegistrationFailsCleanly) {
  std::wstring empty = runtimes.root().wstring() + L"\\120.0.2210.91";
  std::wstring notALibrary = runtimes.root().wstring() + L"\\121.0.0.0";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(std::filesystem::path(runtimeLibraryIn(notALibrary)).parent_path());
  writeFileBytes(toUtf8(runtimeLibraryIn(notALibrary)), "MZ but not a library");
  std::wstring withoutTheEntry = runtimeFolder("121.5.0.0", FENRO_NO_EXPORT_LIBRARY_PATH);
  std::wstring refusing = runtimeFolder("122.0.0.0", FENRO_FAKE_RUNTIME_PATH);

  struct Case {
    const char* name;
    bool key;
    std::optional<std::wstring> folder;
  } cases[] = {
      {"no key", false, std::nullopt},
      {"key without EBWebView", true, std::nullopt},
      {"EBWebView empty", true, L""},
      {"folder without the library", true, empty},
      {"folder that doesn't exist", true, runtimes.root().wstring() + L"\\missing"},
      {"library that isn't one", true, notALibrary},
      {"library without the runtime's entry", true, withoutTheEntry},
      {"library that makes no environment", true, refusing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) {
      registration.set(c.folder);
    } else {
      registration.remove();
    }
    TempFolder caseAppData, caseTemp;
    startAndExpectTheNote(caseAppData, caseTemp);
    // Only the registered library that loads is asked for an environment: the
    // installed runtime, with the profile folder named after the executable.
    std::vector<std::string> expected;
    if (c.folder == refusing) expected = {requestFor(caseAppData)};
    EXPECT_EQ(requestsTo(refusing), expected);
  }
}

TEST_F(ProgramStart, AStaleMachineWideRegistrationDoesNotHideTheUsersRuntime) {
  RuntimeRegistration machine(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
  std::wstring users = runtimeFolder("124.0.0.0", FENRO_FAKE_RUNTIME_PATH);
  std::wstring empty = runtimes.root().wstring() + L"\\119.0.0.0";
  std::filesystem::create_directories(empty);
  std::wstring withoutTheEntry = runtimeFolder("119.5.0.0", FENRO_NO_EXPORT_LIBRARY_PATH);
  registration.set(users);

  struct Case {
    const char* name;
    std::wstring machineFolder;
  } cases[] = {
      {"a folder without the library", empty},
      {"a folder that is gone", runtimes.root().wstring() + L"\\118.0.0.0"},
      {"a library without the runtime's entry", withoutTheEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.set(c.machineFolder);
    TempFolder caseAppData, caseTemp;
    startAndExpectTheNote(caseAppData, caseTemp);
    EXPECT_EQ(requestsTo(users), std::vector<std::string>{requestFor(caseAppData)});
  }
}

// A runtime updated underneath the program can fail one start; a new
// environment may find the new one. Failures that say something lasting are
// not tried again.
TEST_F(ProgramStart, AFailureThatMayPassIsTriedOnceMore) {
  std::wstring runtime = runtimeFolder("125.0.0.0", FENRO_FAKE_RUNTIME_PATH);
  registration.set(runtime);
  struct Case {
    const char* name;
    const wchar_t* fake;
    size_t requests;
  } cases[] = {
      {"the runtime couldn't start", L"refuse:80004005", 2},
      {"the runtime relied on was uninstalled", L"refuse:8007064E", 2},
      {"told through the handler", L"fail-later:80004005", 2},
      {"no runtime installed", L"refuse:80070002", 1},
      {"the profile in use with other options", L"refuse:8007139F", 1},
      {"the profile folder can't be made", L"fail-later:80070005", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder caseAppData, caseTemp;
    startAndExpectTheNote(caseAppData, caseTemp, {.environment = {std::wstring(L"FENRO_FAKE_RUNTIME=") + c.fake}});
    EXPECT_EQ(requestsTo(runtime), std::vector<std::string>(c.requests, requestFor(caseAppData)));
  }
}

TEST_F(ProgramStart, AWindowClosedWhileTheControlStartsEndsQuietly) {
  std::wstring runtime = runtimeFolder("126.0.0.0", FENRO_FAKE_RUNTIME_PATH);
  registration.set(runtime);
  std::optional<DWORD> status = runProgram(appData, temp, working, {.environment = {L"FENRO_FAKE_RUNTIME=close-window"}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0u);
  EXPECT_EQ(listing(temp.root().wstring()), std::set<std::string>{}) << "no missing-runtime note";
  EXPECT_EQ(listing(appData.root().wstring()), (std::set<std::string>{"FenroVPN", "FenroVPN\\config.json"}));
  EXPECT_EQ(requestsTo(runtime), std::vector<std::string>{requestFor(appData)}) << "not tried again";
}

// The profile goes in the roaming folder the shell names, with or without
// APPDATA; without one, in the temporary folder, as a relative profile folder
// would be taken beside the executable, whose own file has the executable's name.
TEST_F(ProgramStart, TheProfileGoesToTheRoamingFolderElseToTheTemporaryFolder) {
  std::wstring runtime = runtimeFolder("127.0.0.0", FENRO_FAKE_RUNTIME_PATH);
  registration.set(runtime);
  struct Case {
    const char* name;
    ChildOptions options;
    bool inTemp;
  } cases[] = {
      {"without APPDATA", {.withAppData = false}, false},
      {"without a roaming folder", {.withAppData = false, .withRoamingFolder = false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder caseAppData, caseTemp;
    std::optional<DWORD> status = runProgram(caseAppData, caseTemp, working, c.options);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0u);
    EXPECT_EQ(readFileBytes(caseTemp.path(noteName)), note);
    EXPECT_EQ(requestsTo(runtime), std::vector<std::string>{requestFor(c.inTemp ? caseTemp : caseAppData)});
  }
}

// The proxy values as a connected program leaves them.
constexpr wchar_t locationAddress[] = L"127.0.0.3:8888";
constexpr wchar_t bypassList[] = L"localhost;127.0.0.1;<local>";
const std::string berlin = "Germany \u00b7 Berlin";
constexpr char installID[] = "win-00112233445566778899aabb";

class DisconnectSwitch : public testing::Test {
 protected:
  void SetUp() override { leaveConnected(); }

  static void leaveConnected() {
    setDwordValue(L"ProxyEnable", 1);
    setTextValue(L"ProxyServer", locationAddress);
    setTextValue(L"ProxyOverride", bypassList);
  }

  void writeSettings(const std::string& bytes) {
    std::filesystem::create_directories(appData.root().wstring() + L"\\FenroVPN");
    writeFileBytes(settingsFile(), bytes);
  }

  std::string settingsFile() const { return appData.path("FenroVPN\\config.json"); }

  std::optional<DWORD> disconnect() { return runProgram(appData, temp, working, {.arguments = L"/disconnect"}); }

  SavedInternetSettings userSettings;
  TempFolder appData, temp, working;
};

// What stands between /disconnect and the settings file besides its bytes.
enum class Obstacle {
  None,
  HeldOpen,      // another program has it open and shares nothing
  AccessDenied,  // it can't be opened: a folder stands in its place
};

TEST_F(DisconnectSwitch, RestoresTheUsersValuesWhenARestoreIsDueAndOtherwiseChangesNothing) {
  const std::string notJson = "{\"install_id\": \"win-0011";
  const Config connected{installID, 0, "corp:3128", true, berlin};
  // The restore saves twice: the restore begun, then done.
  const std::string restored = encodeConfig(numbered({installID, 0, "corp:3128", false, ""}, 2));
  const std::string notConnected = encodeConfig({installID, 0, "corp:3128", false, ""});
  // The values lost while the location is in force, saved where both copies
  // were lost, naming the proxy in force then.
  const std::string lost = encodeConfig(numbered({.OurServer = "127.0.0.3:8888"}, 1, Life::Lost));
  // A switch begun at another location that never took; the proxy in force is someone else's since.
  const Config stale{installID, 0, "corp:3128", true, "", {}, {}, "10.0.0.6:82", Life::Switching, "", 5};
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // the file's bytes; nothing for no settings folder
    std::optional<std::string> copy;      // the registry's copy; nothing for none
    Obstacle obstacle;
    DWORD status;
    DWORD enable;                          // the registry afterwards
    std::wstring server;
    std::optional<std::string> settingsAfter;  // nothing: no file
    std::optional<std::string> copyAfter;
    std::optional<std::string> damagedAfter;
  } cases[] = {
      {"connected with the user's own values saved", encodeConfig(connected), std::nullopt, Obstacle::None, 0, 0,
       L"corp:3128", restored, restored},
      {"saved values without a label", encodeConfig({installID, 1, "corp:3128", true, ""}), std::nullopt,
       Obstacle::None, 0, 1, L"corp:3128", encodeConfig(numbered({installID, 1, "corp:3128", false, ""}, 2)),
       encodeConfig(numbered({installID, 1, "corp:3128", false, ""}, 2))},
      {"a label without saved values", encodeConfig({installID, 0, "", false, berlin}), std::nullopt, Obstacle::None,
       0, 0, locationAddress, encodeConfig(numbered({installID, 0, "", false, ""}, 2)),
       encodeConfig(numbered({installID, 0, "", false, ""}, 2))},
      {"not connected", notConnected, std::nullopt, Obstacle::None, 0, 1, locationAddress, notConnected, std::nullopt},
      {"the file before its copy", notConnected, encodeConfig(connected), Obstacle::None, 0, 1, locationAddress,
       notConnected, encodeConfig(connected)},
      {"a newer copy than the file", encodeConfig({}), encodeConfig(numbered(connected, 3, Life::On)), Obstacle::None, 0,
       0, L"corp:3128", encodeConfig(numbered({installID, 0, "corp:3128", false, ""}, 5)),
       encodeConfig(numbered({installID, 0, "corp:3128", false, ""}, 5))},
      {"a stale switch begun, someone else's proxy since", encodeConfig(stale), std::nullopt, Obstacle::None, 0, 1,
       locationAddress, encodeConfig(numbered({installID, 0, "corp:3128", false, ""}, 6)),
       encodeConfig(numbered({installID, 0, "corp:3128", false, ""}, 6))},
      {"no settings folder", std::nullopt, std::nullopt, Obstacle::None, 0, 1, locationAddress, std::nullopt,
       std::nullopt},
      {"the settings folder removed, its copy kept", std::nullopt, encodeConfig(connected), Obstacle::None, 0, 0,
       L"corp:3128", restored, restored},
      {"a damaged file, set aside, its copy kept", notJson, encodeConfig(connected), Obstacle::None, 0, 0,
       L"corp:3128", restored, restored, notJson},
      {"a file of null, set aside, its copy kept", "null", encodeConfig(connected), Obstacle::None, 0, 0, L"corp:3128",
       restored, restored, "null"},
      {"a damaged file without a copy", notJson, std::nullopt, Obstacle::None, 1, 1, locationAddress, lost, lost,
       notJson},
      {"no settings folder, a damaged copy", std::nullopt, notJson, Obstacle::None, 1, 1, locationAddress, lost, lost},
      {"the values lost before, still", lost, lost, Obstacle::None, 1, 1, locationAddress, lost, lost},
      // The file can't be read, but its copy can: the values come back from it.
      {"held open by another program", encodeConfig(connected), encodeConfig(connected), Obstacle::HeldOpen, 0, 0,
       L"corp:3128", encodeConfig(connected), restored},
      {"access denied", std::nullopt, encodeConfig(connected), Obstacle::AccessDenied, 0, 0, L"corp:3128",
       std::nullopt, restored},
      {"held open, no copy", encodeConfig(connected), std::nullopt, Obstacle::HeldOpen, 1, 1, locationAddress,
       encodeConfig(connected), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaveConnected();
    std::filesystem::remove_all(appData.root().wstring());
    std::filesystem::create_directories(appData.root().wstring());
    if (c.settings) writeSettings(*c.settings);
    setSettingsCopy(settingsFile(), c.copy);
    std::set<std::string> settingsFolder;
    if (c.obstacle == Obstacle::AccessDenied) {
      std::filesystem::create_directories(toWide(settingsFile()));
      settingsFolder = {"FenroVPN", "FenroVPN\\config.json"};
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.obstacle == Obstacle::HeldOpen) {
      held = CreateFileW(toWide(settingsFile()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }

    std::optional<DWORD> status = disconnect();
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(dwordValue(L"ProxyEnable"), c.enable);
    EXPECT_EQ(textValue(L"ProxyServer"), c.server);
    EXPECT_EQ(textValue(L"ProxyOverride"), bypassList);
    if (c.obstacle != Obstacle::AccessDenied) {
      EXPECT_EQ(fileExists(settingsFile()), c.settingsAfter.has_value());
      if (c.settingsAfter) EXPECT_EQ(readFileBytes(settingsFile()), *c.settingsAfter);
    }
    EXPECT_EQ(fileExists(settingsFile() + ".damaged"), c.damagedAfter.has_value());
    if (c.damagedAfter) EXPECT_EQ(readFileBytes(settingsFile() + ".damaged"), *c.damagedAfter);
    EXPECT_EQ(settingsCopy(settingsFile()), c.copyAfter);
    if (c.settingsAfter) settingsFolder = {"FenroVPN", "FenroVPN\\config.json"};
    if (c.damagedAfter) settingsFolder.insert({"FenroVPN", "FenroVPN\\config.json.damaged"});
    EXPECT_EQ(listing(appData.root().wstring()), settingsFolder);
    EXPECT_EQ(listing(temp.root().wstring()), std::set<std::string>{}) << "no note: /disconnect opens no window";
    setSettingsCopy(settingsFile(), std::nullopt);
  }
}

// The switch is one argument: with anything else the program does nothing,
// says why to whoever ran it, and ends with 2, never with the 0 of a start
// that found its window open.
TEST_F(DisconnectSwitch, WithOtherArgumentsItIsRefusedOnStandardError) {
  const std::string settings = encodeConfig({installID, 0, "corp:3128", true, berlin});
  writeSettings(settings);
  struct Case {
    const wchar_t* arguments;
    DWORD status;
    DWORD enable;  // the registry afterwards
    std::string said;
  } cases[] = {
      {L"/disconnect now", 2, 1, "FenroVPN: /disconnect, /close and /tray take no other arguments\r\n"},
      {L"-DISCONNECT /S", 2, 1, "FenroVPN: /disconnect, /close and /tray take no other arguments\r\n"},
      {L"now /Disconnect", 2, 1, "FenroVPN: /disconnect, /close and /tray take no other arguments\r\n"},
      {L"-Disconnect", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.arguments));
    leaveConnected();
    TempFolder output;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const std::string said = output.path("stderr.txt");
    HANDLE standardError = CreateFileW(toWide(said).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(standardError, INVALID_HANDLE_VALUE);
    std::optional<DWORD> status = runProgram(appData, temp, working, {.arguments = c.arguments, .standardError = standardError});
    CloseHandle(standardError);

    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(readFileBytes(said), c.said);
    EXPECT_EQ(dwordValue(L"ProxyEnable"), c.enable);
    EXPECT_EQ(listing(temp.root().wstring()), std::set<std::string>{}) << "no window, so no note";
  }
  EXPECT_EQ(readFileBytes(settingsFile()), encodeConfig(numbered({installID, 0, "corp:3128", false, ""}, 2)));
}

// The running copy is closed the normal way before the restore, so no copy
// is left holding the old record; one that is still starting is waited for.
TEST_F(DisconnectSwitch, ClosesTheRunningCopyFirst) {
  struct Case {
    const char* name;
    std::wstring way;  // the stand-in copy's, as running_copy.cpp reads it
  } cases[] = {
      {"its window open", L""},
      {"still starting, its window not yet up", L" slow-start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaveConnected();
    writeSettings(encodeConfig({installID, 0, "corp:3128", true, berlin}));
    setSettingsCopy(settingsFile(), std::nullopt);
    const wchar_t readyName[] = L"fenro-running-copy-ready";
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName);
    ChildProgram copy = startOnHeadlessDesktop(windowsPath(FENRO_RUNNING_COPY_PATH), appData, temp, working,
                                               {.arguments = readyName + c.way});
    ASSERT_TRUE(copy.started());
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0) << "the copy didn't come up";
    CloseHandle(ready);

    std::optional<DWORD> status = disconnect();

    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0u);
    EXPECT_EQ(copy.exitStatus(0), 0u) << "the copy still runs, or was not closed the normal way";
    EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
    EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
    EXPECT_EQ(readFileBytes(settingsFile()), encodeConfig(numbered({installID, 0, "corp:3128", false, ""}, 2)));
  }
}

// /close, as Setup runs it before it replaces the files: the running copy is
// closed the normal way, and nothing else changes.
TEST_F(DisconnectSwitch, TheCloseSwitchClosesTheRunningCopyAndNothingElse) {
  struct Case {
    const char* name;
    std::optional<std::wstring> way;  // the stand-in copy's, as running_copy.cpp reads it; nothing: none runs
    DWORD status;
  } cases[] = {
      {"no copy running", std::nullopt, 0},
      {"its window open", L"", 0},
      {"never answering", L" hung", 1},
  };
  const std::string settings = encodeConfig({installID, 0, "corp:3128", true, berlin});
  auto closeAndExpect = [&](const Case& c, const ChildProgram* copy) {
    std::optional<DWORD> status = runProgram(appData, temp, working, {.arguments = L"/close"});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    if (copy) EXPECT_EQ(copy->exitStatus(0), c.status ? std::nullopt : std::optional<DWORD>(0));
    EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
    EXPECT_EQ(textValue(L"ProxyServer"), locationAddress);
    EXPECT_EQ(readFileBytes(settingsFile()), settings);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(settings);
    if (!c.way) {
      closeAndExpect(c, nullptr);
      continue;
    }
    const wchar_t readyName[] = L"fenro-running-copy-ready";
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName);
    ChildProgram copy = startOnHeadlessDesktop(windowsPath(FENRO_RUNNING_COPY_PATH), appData, temp, working,
                                               {.arguments = readyName + *c.way});
    ASSERT_TRUE(copy.started());
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0) << "the copy didn't come up";
    CloseHandle(ready);
    closeAndExpect(c, &copy);
  }
}

// The restore /disconnect makes goes to the log as the window's do, and so
// does a record it finds lost, which it also says on standard error.
TEST_F(DisconnectSwitch, WhatItDidGoesToTheLog) {
  TempFolder local;
  const std::string log = local.path("FenroVPN\\fenro.log");
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    DWORD status;
    std::string line;
  } cases[] = {
      {"a restore", encodeConfig({installID, 0, "corp:3128", true, berlin}), 0,
       "/disconnect: restore from 127.0.0.3:8888: done"},
      {"the record lost", "{\"install_id\": \"win-0011", 1,
       "/disconnect: the user's values are lost; the proxy in force is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaveConnected();
    std::filesystem::remove_all(appData.root().wstring());
    std::filesystem::create_directories(appData.root().wstring());
    writeSettings(*c.settings);
    setSettingsCopy(settingsFile(), std::nullopt);
    std::optional<DWORD> status = runProgram(
        appData, temp, working, {.arguments = L"/disconnect", .environment = {L"LOCALAPPDATA=" + local.root().wstring()}});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    ASSERT_TRUE(fileExists(log));
    const std::string lines = readFileBytes(log);
    EXPECT_TRUE(lines.ends_with(" " + c.line + "\r\n")) << lines;
  }
}

// The program's start at logon (the current user's Run value), put back as
// the test met it when the object goes.
class LogonValue {
 public:
  LogonValue() {
    if (!openKey(HKEY_CURRENT_USER, runKey, KEY_QUERY_VALUE, key_)) readValue(key_, name, met_);
  }
  ~LogonValue() { set(met_); }
  LogonValue(const LogonValue&) = delete;
  LogonValue& operator=(const LogonValue&) = delete;

  static std::optional<std::string> now() {
    RegistryKey key;
    if (openKey(HKEY_CURRENT_USER, runKey, KEY_QUERY_VALUE, key)) return std::nullopt;
    return readText(key, name);
  }
  static void set(const RegistryValue& value) {
    RegistryKey key;
    ASSERT_FALSE(createKey(HKEY_CURRENT_USER, runKey, KEY_SET_VALUE, key));
    ASSERT_FALSE(writeValue(key, name, value));
  }
  static void set(const std::string& text) {
    RegistryKey key;
    ASSERT_FALSE(createKey(HKEY_CURRENT_USER, runKey, KEY_SET_VALUE, key));
    ASSERT_FALSE(writeText(key, name, text));
  }

  static constexpr wchar_t runKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  static constexpr wchar_t name[] = L"FenroVPN";

 private:
  RegistryKey key_;
  RegistryValue met_;
};

// The program's command at logon: its own path, quoted, and /tray.
std::string logonCommandOfTheProgram() { return "\"" + toUtf8(exePath()) + "\" /tray"; }

// Waits, up to the bound, for the condition, which a program started meanwhile brings about.
bool comesAbout(const std::function<bool()>& condition, DWORD timeoutMs = 60000) {
  for (ULONGLONG deadline = GetTickCount64() + timeoutMs; !condition();) {
    if (GetTickCount64() > deadline) return false;
    Sleep(20);
  }
  return true;
}

// FenroVPN.exe /tray, as a logon starts it: while connected it stays in the
// notification area, watching, with no window and no browser control, and
// its start at logon stays; not connected, it has nothing to watch, removes
// the start at logon it was started by, and ends.
TEST_F(DisconnectSwitch, StartedAtLogonItStaysOnlyWhileConnectedAndSettlesItsLogonStart) {
  LogonValue logon;
  TempFolder local;
  const std::wstring log = local.root().wstring() + L"\\FenroVPN\\fenro.log";
  const ChildOptions tray{.arguments = L"/tray", .environment = {L"LOCALAPPDATA=" + local.root().wstring()}};
  auto logged = [&](const std::string& line) {
    return fileExists(toUtf8(log)) && readFileBytes(toUtf8(log)).find(line) != std::string::npos;
  };

  // Connected, our proxy in force, no logon start yet (one from another place).
  leaveConnected();
  writeSettings(encodeConfig({installID, 0, "corp:3128", true, berlin}));
  setSettingsCopy(settingsFile(), std::nullopt);
  LogonValue::set("\"D:\\elsewhere\\FenroVPN.exe\" /tray");
  {
    ChildProgram program = startOnHeadlessDesktop(exePath(), appData, temp, working, tray);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(comesAbout([&] { return LogonValue::now() == logonCommandOfTheProgram(); }))
        << "the logon start names this program: " << LogonValue::now().value_or("none");
    ASSERT_TRUE(comesAbout([&] { return logged("watch started"); })) << "watching";
    EXPECT_EQ(program.exitStatus(0), std::nullopt) << "it stays while connected";
    std::optional<DWORD> closed = runProgram(appData, temp, working, {.arguments = L"/close"});
    EXPECT_EQ(closed, 0u) << "/close ends a copy without a window";
    EXPECT_EQ(program.exitStatus(30000), 0u);
  }
  EXPECT_EQ(LogonValue::now(), logonCommandOfTheProgram()) << "Quit leaves the connection, and its logon start";
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u) << "Quit leaves the proxy as it is";
  EXPECT_EQ(textValue(L"ProxyServer"), locationAddress);
  EXPECT_EQ(listing(temp.root().wstring()), std::set<std::string>{}) << "no window, so no browser control and no note";

  // Not connected any more: nothing to watch.
  writeSettings(encodeConfig({installID, 0, "corp:3128", false, ""}));
  setSettingsCopy(settingsFile(), std::nullopt);
  std::optional<DWORD> status = runProgram(appData, temp, working, tray);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(LogonValue::now(), std::nullopt) << "the logon start is removed";
  EXPECT_TRUE(logged("not connected: nothing to watch"));
}

// /disconnect's restore removes the start at logon; a restore that failed
// leaves the program connected, and its start at logon too.
TEST_F(DisconnectSwitch, TheRestoreRemovesTheLogonStart) {
  LogonValue logon;
  struct Case {
    const char* name;
    bool locked;
    DWORD status;
    std::optional<std::string> after;
  } cases[] = {
      {"restored", false, 0, std::nullopt},
      {"the restore failed", true, 1, logonCommandOfTheProgram()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaveConnected();
    writeSettings(encodeConfig({installID, 0, "corp:3128", true, berlin}));
    setSettingsCopy(settingsFile(), std::nullopt);
    LogonValue::set(logonCommandOfTheProgram());
    std::optional<DWORD> status;
    {
      std::optional<LockedInternetSettings> locked;
      if (c.locked) locked.emplace();
      status = disconnect();
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(LogonValue::now(), c.after);
  }
}

TEST_F(DisconnectSwitch, AFailedRestoreEndsWithOneAndKeepsTheRecord) {
  const std::string settings = encodeConfig({installID, 0, "corp:3128", true, berlin});
  writeSettings(settings);
  std::optional<DWORD> status;
  {
    LockedInternetSettings locked;
    status = disconnect();
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1u);
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), locationAddress);
  // An older version's record takes the proxy in force as its own at once.
  Config connected{installID, 0, "corp:3128", true, berlin};
  connected.OurServer = "127.0.0.3:8888";
  EXPECT_EQ(readFileBytes(settingsFile()), encodeConfig(numbered(connected, 1, Life::On)))
      << "the program still counts as connected";
}

}  // namespace
