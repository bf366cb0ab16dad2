// The built FenroVPN.exe on a computer without the browser control: it leaves
// the missing-runtime note in the temporary folder and its settings file, ends
// with status 0 and touches nothing else, however the runtime's registration
// is broken. Started with /disconnect it opens no window and puts the user's
// own proxy values back when the settings say a restore is due.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "settings/config.h"
#include "tests/support/win32_fixtures.h"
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

// Starts a program with the given folders and arguments on the headless desktop.
ChildProgram startOnHeadlessDesktop(const std::wstring& program, const std::wstring& arguments,
                                    const TempFolder& appData, const TempFolder& temp, const TempFolder& working) {
  static HeadlessDesktop headless;
  return ChildProgram(program, appData.root().wstring(), temp.root().wstring(), working.root().wstring(),
                      HeadlessDesktop::name, arguments);
}

// Runs FenroVPN.exe with the given folders and arguments on the headless
// desktop; its exit status, or nothing when it couldn't start or didn't end.
std::optional<DWORD> runProgram(const TempFolder& appData, const TempFolder& temp, const TempFolder& working,
                                const std::wstring& arguments = L"") {
  ChildProgram program = startOnHeadlessDesktop(exePath(), arguments, appData, temp, working);
  if (!program.started()) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return std::nullopt;
  }
  // Generous: only a program that hangs instead of ending gets near it.
  std::optional<DWORD> status = program.exitStatus(120000);
  if (!status) ADD_FAILURE() << "the program did not end";
  return status;
}

// The current user's registration of the installed runtime, as the program
// looks it up; put back as it was when the object goes.
class RuntimeRegistration {
 public:
  RuntimeRegistration() {
    HKEY key = nullptr;
    existed_ = RegOpenKeyExW(HKEY_CURRENT_USER, runtimeRegistrationKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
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
    RegDeleteKeyW(HKEY_CURRENT_USER, runtimeRegistrationKey);
    RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\EdgeUpdate");
  }

  // The key, with EBWebView set to folder or missing.
  void set(const std::optional<std::wstring>& folder) { registerRuntime(HKEY_CURRENT_USER, 0, folder); }

 private:
  static std::optional<std::wstring> read(HKEY key) {
    wchar_t value[1024] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    if (RegQueryValueExW(key, L"EBWebView", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(value);
  }

  bool existed_ = false;
  std::optional<std::wstring> original_;
};

bool machineRegistrationPresent() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, runtimeRegistrationKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return false;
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

  // One start, with the outcome every start without the browser control has.
  void startAndExpectTheNote() { startAndExpectTheNote(appData, temp); }
  void startAndExpectTheNote(const TempFolder& appData, const TempFolder& temp) {
    ProxyValues before;
    std::optional<DWORD> status = runProgram(appData, temp, working);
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

  RuntimeRegistration registration;
  TempFolder appData, temp, working;
};

TEST_F(ProgramStart, WithoutTheBrowserControlLeavesTheNoteAndTheSettingsOnly) {
  startAndExpectTheNote();
  Config saved = settingsOnDisk();
  EXPECT_TRUE(std::regex_match(saved.InstallID, std::regex("win-[0-9a-f]{24}"))) << saved.InstallID;
  EXPECT_EQ(saved, (Config{saved.InstallID}));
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
  TempFolder runtimes;
  std::wstring empty = runtimes.root().wstring() + L"\\120.0.2210.91";
  std::wstring notALibrary = runtimes.root().wstring() + L"\\121.0.0.0";
  std::wstring refusing = runtimes.root().wstring() + L"\\122.0.0.0";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(notALibrary + L"\\EBWebView\\x64");
  writeFileBytes(toUtf8(notALibrary) + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll", "MZ but not a library");
  std::filesystem::create_directories(refusing + L"\\EBWebView\\x64");
  std::filesystem::copy_file(windowsPath(FENRO_FAKE_RUNTIME_PATH),
                             refusing + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");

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
      {"library that makes no environment", true, refusing},
  };
  const std::string request = toUtf8(refusing) + "\\EBWebView\\x64\\environment-request.txt";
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
    if (c.folder == refusing) {
      EXPECT_EQ(readFileBytes(request), "true 0 " + toUtf8(caseAppData.root().wstring()) + "\\FenroVPN.exe");
    } else {
      EXPECT_FALSE(fileExists(request));
    }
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

  std::optional<DWORD> disconnect() { return runProgram(appData, temp, working, L"/disconnect"); }

  SavedInternetSettings userSettings;
  TempFolder appData, temp, working;
};

TEST_F(DisconnectSwitch, RestoresTheUsersValuesWhenARestoreIsDueAndOtherwiseChangesNothing) {
  const std::string notJson = "{\"install_id\": \"win-0011";
  const Config connected{installID, 0, "corp:3128", true, berlin};
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // the file's bytes; nothing for no file
    DWORD enable;                          // the registry afterwards
    std::wstring server;
    std::optional<std::string> settingsAfter;  // nothing: no file
    std::optional<std::string> damagedAfter;
  } cases[] = {
      {"connected with the user's own values saved", encodeConfig(connected), 0, L"corp:3128",
       encodeConfig({installID, 0, "corp:3128", false, ""})},
      {"saved values without a label", encodeConfig({installID, 1, "corp:3128", true, ""}), 1, L"corp:3128",
       encodeConfig({installID, 1, "corp:3128", false, ""})},
      {"a label without saved values", encodeConfig({installID, 0, "", false, berlin}), 0, locationAddress,
       encodeConfig({installID, 0, "", false, ""})},
      {"not connected", encodeConfig({installID, 0, "corp:3128", false, ""}), 1, locationAddress,
       encodeConfig({installID, 0, "corp:3128", false, ""})},
      {"no settings file", std::nullopt, 1, locationAddress, std::nullopt},
      {"a settings file that isn't JSON", notJson, 1, locationAddress, std::nullopt, notJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaveConnected();
    std::filesystem::remove_all(appData.root().wstring());
    std::filesystem::create_directories(appData.root().wstring());
    if (c.settings) writeSettings(*c.settings);

    std::optional<DWORD> status = disconnect();

    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0u);
    EXPECT_EQ(dwordValue(L"ProxyEnable"), c.enable);
    EXPECT_EQ(textValue(L"ProxyServer"), c.server);
    EXPECT_EQ(textValue(L"ProxyOverride"), bypassList);
    EXPECT_EQ(fileExists(settingsFile()), c.settingsAfter.has_value());
    if (c.settingsAfter) EXPECT_EQ(readFileBytes(settingsFile()), *c.settingsAfter);
    EXPECT_EQ(fileExists(settingsFile() + ".damaged"), c.damagedAfter.has_value());
    if (c.damagedAfter) EXPECT_EQ(readFileBytes(settingsFile() + ".damaged"), *c.damagedAfter);
    std::set<std::string> settingsFolder;
    if (c.settings) settingsFolder = {"FenroVPN", "FenroVPN\\config.json"};
    if (c.damagedAfter) settingsFolder = {"FenroVPN", "FenroVPN\\config.json.damaged"};
    EXPECT_EQ(listing(appData.root().wstring()), settingsFolder);
    EXPECT_EQ(listing(temp.root().wstring()), std::set<std::string>{}) << "no note: /disconnect opens no window";
  }
}

// A copy with its window open is closed the normal way before the restore, so
// no copy is left holding the old record.
TEST_F(DisconnectSwitch, ClosesAnOpenWindowFirst) {
  writeSettings(encodeConfig({installID, 0, "corp:3128", true, berlin}));
  const wchar_t readyName[] = L"fenro-running-copy-ready";
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName);
  ChildProgram copy = startOnHeadlessDesktop(windowsPath(FENRO_RUNNING_COPY_PATH), readyName, appData, temp, working);
  ASSERT_TRUE(copy.started());
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0) << "the copy's window didn't come up";
  CloseHandle(ready);

  std::optional<DWORD> status = disconnect();

  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0u);
  EXPECT_EQ(copy.exitStatus(0), 0u) << "the copy still runs, or was not closed the normal way";
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(readFileBytes(settingsFile()), encodeConfig({installID, 0, "corp:3128", false, ""}));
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
  EXPECT_EQ(readFileBytes(settingsFile()), settings) << "the program still counts as connected";
}

}  // namespace
