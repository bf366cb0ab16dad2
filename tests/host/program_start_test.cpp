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
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

bool sameName(std::wstring_view entry, std::wstring_view name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), int(name.size()), name.data(), int(name.size()), TRUE) == CSTR_EQUAL;
}

// What a start is given besides its folders.
struct StartOptions {
  bool withAppData = true;       // APPDATA names the AppData folder, else it is unset
  std::wstring fakeRuntime;      // FENRO_FAKE_RUNTIME, when not empty
};

// This process's environment with APPDATA, TEMP and TMP replaced, as a block
// for CreateProcessW.
std::wstring childEnvironment(const std::wstring& appData, const std::wstring& temp, const StartOptions& options) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    if (sameName(text, L"APPDATA") || sameName(text, L"TEMP") || sameName(text, L"TMP") ||
        sameName(text, L"FENRO_FAKE_RUNTIME"))
      continue;
    block.append(text).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  std::vector<std::wstring> entries = {L"TEMP=" + temp, L"TMP=" + temp};
  if (options.withAppData) entries.push_back(L"APPDATA=" + appData);
  if (!options.fakeRuntime.empty()) entries.push_back(L"FENRO_FAKE_RUNTIME=" + options.fakeRuntime);
  for (const std::wstring& entry : entries) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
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
std::optional<DWORD> runProgram(const TempFolder& appData, const TempFolder& temp, const TempFolder& working,
                               const StartOptions& options = {}) {
  static HeadlessDesktop headless;
  std::wstring environment = childEnvironment(appData.root().wstring(), temp.root().wstring(), options);
  std::wstring commandLine = L"\"" + exePath() + L"\"";
  std::wstring desktop = HeadlessDesktop::name;
  STARTUPINFOW startup{sizeof startup};
  startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exePath().c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), working.root().wstring().c_str(), &startup, &process)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return std::nullopt;
  }
  CloseHandle(process.hThread);
  std::optional<DWORD> status;
  // Generous: only a program that hangs instead of ending gets near it.
  if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) status = code;
  } else {
    ADD_FAILURE() << "FenroVPN.exe did not end";
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hProcess);
  return status;
}

// One place's registration of the installed runtime, as the program looks it
// up; put back as it was when the object goes.
class RuntimeRegistration {
 public:
  RuntimeRegistration(HKEY root, REGSAM view) : root_(root), view_(view) {
    HKEY key = nullptr;
    existed_ = RegOpenKeyExW(root_, runtimeKey, 0, KEY_READ | view_, &key) == ERROR_SUCCESS;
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
    RegDeleteKeyExW(root_, runtimeKey, view_, 0);
    RegDeleteKeyExW(root_, L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState", view_, 0);
    RegDeleteKeyExW(root_, L"SOFTWARE\\Microsoft\\EdgeUpdate", view_, 0);
  }

  // The key, with EBWebView set to folder or missing.
  void set(const std::optional<std::wstring>& folder) {
    HKEY key = nullptr;
    RegCreateKeyExW(root_, runtimeKey, 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr, &key, nullptr);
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

  HKEY root_;
  REGSAM view_;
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

  // A runtime folder whose client library is the given file, under runtimes.
  std::wstring runtimeFolder(const std::string& version, const std::string& library) {
    std::wstring folder = runtimes.root().wstring() + L"\\" + toWide(version);
    std::filesystem::create_directories(folder + L"\\EBWebView\\x64");
    std::filesystem::copy_file(windowsPath(library), folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    return folder;
  }

  // The fake runtime's record of the calls it had: one line each.
  static std::vector<std::string> requestsTo(const std::wstring& runtime) {
    std::string path = toUtf8(runtime) + "\\EBWebView\\x64\\environment-request.txt";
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
  void startAndExpectTheNote(const StartOptions& options = {}) { startAndExpectTheNote(appData, temp, options); }
  void startAndExpectTheNote(const TempFolder& appData, const TempFolder& temp, const StartOptions& options = {}) {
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
  std::wstring empty = runtimes.root().wstring() + L"\\120.0.2210.91";
  std::wstring notALibrary = runtimes.root().wstring() + L"\\121.0.0.0";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(notALibrary + L"\\EBWebView\\x64");
  writeFileBytes(toUtf8(notALibrary) + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll", "MZ but not a library");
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
    startAndExpectTheNote(caseAppData, caseTemp, {.fakeRuntime = c.fake});
    EXPECT_EQ(requestsTo(runtime), std::vector<std::string>(c.requests, requestFor(caseAppData)));
  }
}

TEST_F(ProgramStart, AWindowClosedWhileTheControlStartsEndsQuietly) {
  std::wstring runtime = runtimeFolder("126.0.0.0", FENRO_FAKE_RUNTIME_PATH);
  registration.set(runtime);
  std::optional<DWORD> status = runProgram(appData, temp, working, {.fakeRuntime = L"close-window"});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0u);
  EXPECT_EQ(listing(temp.root().wstring()), std::set<std::string>{}) << "no missing-runtime note";
  EXPECT_EQ(listing(appData.root().wstring()), (std::set<std::string>{"FenroVPN", "FenroVPN\\config.json"}));
  EXPECT_EQ(requestsTo(runtime), std::vector<std::string>{requestFor(appData)}) << "not tried again";
}

// A relative profile folder would be taken beside the executable, whose own
// file has the executable's name.
TEST_F(ProgramStart, WithoutAppDataTheProfileGoesToTheTemporaryFolder) {
  std::wstring runtime = runtimeFolder("127.0.0.0", FENRO_FAKE_RUNTIME_PATH);
  registration.set(runtime);
  std::optional<DWORD> status = runProgram(appData, temp, working, {.withAppData = false});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0u);
  EXPECT_EQ(readFileBytes(temp.path(noteName)), note);
  EXPECT_EQ(requestsTo(runtime), std::vector<std::string>{requestFor(temp)});
}

}  // namespace
