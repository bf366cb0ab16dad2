// The built FenroVPN.exe on a computer without the browser control: it leaves
// the missing-runtime note in the temporary folder and its settings file, ends
// with status 0 and touches nothing else, however the runtime's registration
// is broken.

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
constexpr wchar_t runtimeKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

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

// Runs FenroVPN.exe with the given folders on the headless desktop; its exit
// status, or nothing when it couldn't start or didn't end.
std::optional<DWORD> runProgram(const TempFolder& appData, const TempFolder& temp, const TempFolder& working) {
  static HeadlessDesktop headless;
  ChildProgram program(exePath(), appData.root().wstring(), temp.root().wstring(), working.root().wstring(),
                       HeadlessDesktop::name);
  if (!program.started()) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return std::nullopt;
  }
  // Generous: only a program that hangs instead of ending gets near it.
  std::optional<DWORD> status = program.exitStatus(120000);
  if (!status) ADD_FAILURE() << "FenroVPN.exe did not end";
  return status;
}

// The current user's registration of the installed runtime, as the program
// looks it up; put back as it was when the object goes.
class RuntimeRegistration {
 public:
  RuntimeRegistration() {
    HKEY key = nullptr;
    existed_ = RegOpenKeyExW(HKEY_CURRENT_USER, runtimeKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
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
    RegDeleteKeyW(HKEY_CURRENT_USER, runtimeKey);
    RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\EdgeUpdate");
  }

  // The key, with EBWebView set to folder or missing.
  void set(const std::optional<std::wstring>& folder) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, runtimeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (folder) {
      RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder->c_str()),
                     DWORD((folder->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key, L"EBWebView");
    }
    RegCloseKey(key);
  }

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
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, runtimeKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return false;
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

}  // namespace
