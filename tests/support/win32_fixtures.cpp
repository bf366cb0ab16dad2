#include "tests/support/win32_fixtures.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sddl.h>

#include "proxy/proxy.h"
#include "settings/settings.h"
#include "tests/support/process_start.h"
#include "win32/environment.h"
#include "win32/utf16.h"

namespace {

constexpr wchar_t testKeysPath[] = L"Software\\FenroVPN tests";
constexpr wchar_t emptyKeyPath[] = L"Software\\FenroVPN tests\\empty";
constexpr wchar_t testUsersPath[] = L"Software\\FenroVPN tests\\users";
// TestCurrentUser sets it together with each redirection it makes, so HiddenCurrentUser can return
// to the test's key and not to the real one.
HKEY activeUser = nullptr;

// The folder the known-folder stand-in gives as the roaming one; nothing: it fails.
std::optional<std::wstring> roamingStandIn;

HRESULT WINAPI knownFolderStandIn(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) {
  *path = nullptr;
  if (id != FOLDERID_RoamingAppData) return E_INVALIDARG;
  if (!roamingStandIn) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  // The size counts the terminating NUL: a folder of 10 characters takes 22 bytes. The memory
  // comes from CoTaskMemAlloc because callers of the real function release the path with
  // CoTaskMemFree.
  const size_t bytes = (roamingStandIn->size() + 1) * sizeof(wchar_t);
  *path = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
  if (!*path) return E_OUTOFMEMORY;
  std::memcpy(*path, roamingStandIn->c_str(), bytes);
  return S_OK;
}

HRESULT WINAPI noKnownFolder(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path) {
  *path = nullptr;
  return E_FAIL;
}

// Where the shell reads the user's folders from, before its defaults.
constexpr wchar_t userShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

HKEY openSettings() {
  HKEY key = nullptr;
  // Creates the key when it is absent, so even a read through readRaw can leave an empty key
  // behind. The caller closes the handle.
  RegCreateKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

bool sameName(std::wstring_view entry, std::wstring_view name) {
  // The size test comes first because it keeps entry[name.size()] in range. The '=' right after
  // the name rules out longer names: for TEMP, "TEMP=x" matches and "TEMPDIR=x" doesn't. Case is
  // ignored, as Windows does for variable names.
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), int(name.size()), name.data(), int(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with APPDATA, TEMP, TMP and the options' own
// entries replaced, as a block for CreateProcessW.
std::wstring childEnvironment(const std::wstring& appData, const std::wstring& temp, const ChildOptions& options) {
  std::vector<std::wstring> entries = {L"TEMP=" + temp, L"TMP=" + temp};
  if (options.withAppData) entries.push_back(L"APPDATA=" + appData);
  entries.insert(entries.end(), options.environment.begin(), options.environment.end());
  auto replaced = [&](std::wstring_view inherited) {
    // Dropped even when withAppData is false and no new entry takes its place; that is how the
    // child comes to have APPDATA unset.
    if (sameName(inherited, L"APPDATA")) return true;
    for (const std::wstring& entry : entries) {
      if (sameName(inherited, std::wstring_view(entry).substr(0, entry.find(L'=')))) return true;
    }
    return false;
  };
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  // The strings lie one after another, each ending in a NUL, and an empty string ends the list;
  // the step of length plus one lands on the next entry.
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    if (!replaced(entry)) block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const std::wstring& entry : entries) block.append(entry).push_back(L'\0');
  // A second NUL directly after the last entry's own ends the block; without it CreateProcessW
  // would read on past the end.
  block.push_back(L'\0');
  return block;
}

}  // namespace

void setUserRoamingFolder(const std::wstring& folder) {
  struct Original {
    bool kept = false;
    DWORD type = 0;
    std::vector<BYTE> data;
    ~Original() {
      if (!kept) return;
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, userShellFolders, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
      // Empty data means there was no value to save, so the value is deleted and not written back
      // empty.
      if (data.empty()) {
        RegDeleteValueW(key, L"AppData");
      } else {
        RegSetValueExW(key, L"AppData", 0, type, data.data(), DWORD(data.size()));
      }
      RegCloseKey(key);
    }
  };
  // Static, so its destructor runs once, as the program ends, however many times the folder is set
  // in between.
  static Original original;
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, userShellFolders, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                  nullptr);
  // Only the first call saves. A later call would find the folder an earlier one had set and would
  // lose the user's own value.
  if (!original.kept) {
    DWORD size = 0;
    if (RegQueryValueExW(key, L"AppData", nullptr, &original.type, nullptr, &size) == ERROR_SUCCESS) {
      original.data.resize(size);
      RegQueryValueExW(key, L"AppData", nullptr, &original.type, original.data.data(), &size);
    }
    original.kept = true;
  }
  RegSetValueExW(key, L"AppData", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 DWORD((folder.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// The initializers follow the declaration order in the class: temp_ must exist before folder_ asks
// it for a path, and both previous values are read before moveTo overwrites them.
TempAppData::TempAppData()
    : folder_(temp_.path("")),
      previous_(environmentVariable(L"APPDATA")),
      previousKnown_(roamingStandIn),
      knownFolder_(&SystemCalls::knownFolderPath, knownFolderStandIn) {
  folder_.pop_back();  // the shell and APPDATA name the folder without a trailing separator
  moveTo(toWide(folder_));
}

TempAppData::~TempAppData() {
  // A null value removes the variable, so an APPDATA that was unset before is unset again, not
  // left empty.
  SetEnvironmentVariableW(L"APPDATA", previous_ ? previous_->c_str() : nullptr);
  roamingStandIn = previousKnown_;
}

void TempAppData::moveTo(const std::wstring& folder) {
  roamingStandIn = folder;
  SetEnvironmentVariableW(L"APPDATA", folder.c_str());
}

// Leaves APPDATA alone, unlike moveTo, so a test can make the lookup and the variable disagree.
void TempAppData::shellGives(const std::optional<std::wstring>& folder) { roamingStandIn = folder; }

// Assigned directly, with no guard object, so nothing here puts the earlier function back: it is
// meant for a whole child process.
void roamingFolderFromAppData() { systemCalls.knownFolderPath = noKnownFolder; }

Config TempAppData::storedConfig() const {
  Config stored;
  // A missing file reads as empty bytes, and the decoder's result isn't looked at: the caller gets
  // whatever the record holds after the attempt.
  decodeConfig(readFileBytes(settingsFile()), stored);
  return stored;
}

std::optional<std::string> settingsCopy(const std::string& file) {
  std::wstring name = toWide(file);
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, settingsCopyKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, settingsCopyKey, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  // RegGetValueW counts the terminating NUL in the size and makes sure there is one, so find has a
  // hit and the text ends before it.
  text.resize(text.find(L'\0'));
  return toUtf8(text);
}

void setSettingsCopy(const std::string& file, const std::optional<std::string>& text) {
  std::wstring name = toWide(file);
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, settingsCopyKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (text) {
    std::wstring wide = toWide(*text);
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   DWORD((wide.size() + 1) * sizeof(wchar_t)));
  } else {
    // Removing a copy that doesn't exist just fails, so the call can be repeated.
    RegDeleteValueW(key, name.c_str());
  }
  RegCloseKey(key);
}

RawValue storedText(const std::wstring& value, DWORD type) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(value.c_str());
  return RawValue{true, type, std::vector<BYTE>(bytes, bytes + (value.size() + 1) * sizeof(wchar_t))};
}

RawValue storedDword(DWORD value) {
  RawValue raw{true, REG_DWORD, std::vector<BYTE>(4)};
  std::memcpy(raw.data.data(), &value, 4);
  return raw;
}

RawValue readRaw(const wchar_t* name) {
  RawValue value;
  HKEY key = openSettings();
  DWORD size = 0;
  // The first query yields the type and size, the second the bytes. Only when both succeed is the
  // value present, so a failed read looks like an absent value.
  if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.data.resize(size);
    value.present = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return value;
}

void writeRaw(const wchar_t* name, const RawValue& value) {
  // Writing an absent value deletes it. This makes writeRaw the inverse of readRaw, which
  // SavedInternetSettings relies on for values the user never had.
  if (!value.present) return deleteValue(name);
  HKEY key = openSettings();
  RegSetValueExW(key, name, 0, value.type, value.data.data(), DWORD(value.data.size()));
  RegCloseKey(key);
}

void deleteValue(const wchar_t* name) {
  HKEY key = openSettings();
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

void setDwordValue(const wchar_t* name, DWORD value) {
  RawValue raw{true, REG_DWORD, std::vector<BYTE>(4)};
  memcpy(raw.data.data(), &value, 4);
  writeRaw(name, raw);
}

void setTextValue(const wchar_t* name, const std::wstring& value, DWORD type) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(value.c_str());
  writeRaw(name, RawValue{true, type, std::vector<BYTE>(bytes, bytes + (value.size() + 1) * sizeof(wchar_t))});
}

std::optional<DWORD> dwordValue(const wchar_t* name) {
  RawValue raw = readRaw(name);
  // The size is checked as well as the type, since the registry stores whatever length it was
  // given and the copy below reads four bytes.
  if (!raw.present || raw.type != REG_DWORD || raw.data.size() != 4) return std::nullopt;
  DWORD value;
  memcpy(&value, raw.data.data(), 4);
  return value;
}

std::optional<std::wstring> textValue(const wchar_t* name) {
  RawValue raw = readRaw(name);
  if (!raw.present || raw.type != REG_SZ) return std::nullopt;
  std::wstring text(reinterpret_cast<const wchar_t*>(raw.data.data()), raw.data.size() / sizeof(wchar_t));
  // Stops at the first NUL; when the stored bytes have none, find gives npos and substr keeps the
  // whole text.
  return text.substr(0, text.find(L'\0'));
}

SavedInternetSettings::SavedInternetSettings()
    : enable_(readRaw(L"ProxyEnable")), server_(readRaw(L"ProxyServer")), override_(readRaw(L"ProxyOverride")) {}

SavedInternetSettings::~SavedInternetSettings() {
  writeRaw(L"ProxyEnable", enable_);
  writeRaw(L"ProxyServer", server_);
  writeRaw(L"ProxyOverride", override_);
}

TestCurrentUser::TestCurrentUser() : previous_(activeUser) {
  static int counter = 0;
  // Process id and counter keep keys apart between test programs running at once and between
  // objects in one program: process 1234 makes 1234-1, then 1234-2.
  path_ = std::wstring(testUsersPath) + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
  RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  // Under a volatile key every key must be volatile: the settings copy's key
  // is made here, for the program to find.
  for (const wchar_t* path : {internetSettingsKey, settingsCopyKey}) {
    HKEY made = nullptr;
    RegCreateKeyExW(key_, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &made, nullptr);
    RegCloseKey(made);
  }
  // Comes after the keys are made through key_, so the program finds them in place from its first
  // look at HKEY_CURRENT_USER.
  RegOverridePredefKey(HKEY_CURRENT_USER, key_);
  activeUser = key_;
}

TestCurrentUser::~TestCurrentUser() {
  // The redirection ends first, because path_ was created relative to the earlier
  // HKEY_CURRENT_USER and the deletions below must start from the same root. A null previous_
  // brings back the real key.
  RegOverridePredefKey(HKEY_CURRENT_USER, previous_);
  activeUser = previous_;
  RegCloseKey(key_);
  RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  // The parents go too once no other test user is left in them.
  RegDeleteKeyW(HKEY_CURRENT_USER, testUsersPath);
  // RegDeleteKeyW refuses a key that still has subkeys, so the order is child before parent, and a
  // key another test is using stays.
  RegDeleteKeyW(HKEY_CURRENT_USER, testKeysPath);
}

HKEY TestCurrentUser::active() { return activeUser; }

void registerRuntime(HKEY root, REGSAM view, const std::optional<std::wstring>& folder) {
  HKEY key = nullptr;
  // The key is created even when there is no folder, which gives a registration that exists but
  // lacks its folder value.
  RegCreateKeyExW(root, runtimeRegistrationKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr);
  if (folder) {
    RegSetValueExW(key, runtimeFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder->c_str()),
                   DWORD((folder->size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, runtimeFolderValue);
  }
  RegCloseKey(key);
}

std::wstring runtimeLibraryIn(const std::wstring& folder) { return folder + L"\\" + runtimeLibrary; }

LockedInternetSettings::LockedInternetSettings() {
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, READ_CONTROL | WRITE_DAC, &key);
  DWORD size = 0;
  // Called without a buffer, this only reports the size the descriptor needs.
  RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
  previous_.resize(size);
  // An empty previous_ marks that nothing was read, and the destructor then leaves the access list
  // alone.
  if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, previous_.data(), &size) != ERROR_SUCCESS) previous_.clear();
  PSECURITY_DESCRIPTOR denying = nullptr;
  // Everyone is denied KEY_SET_VALUE, ahead of the access everyone keeps.
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;0x2;;;WD)(A;;KA;;;WD)", SDDL_REVISION_1, &denying,
                                                       nullptr);
  RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, denying);
  LocalFree(denying);
  RegCloseKey(key);
}

LockedInternetSettings::~LockedInternetSettings() {
  HKEY key = nullptr;
  // Asks for WRITE_DAC alone: the denying list still grants it, while a request that included
  // KEY_SET_VALUE would be refused.
  RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, WRITE_DAC, &key);
  if (!previous_.empty()) RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, previous_.data());
  RegCloseKey(key);
}

HiddenCurrentUser::HiddenCurrentUser() {
  RegCreateKeyExW(HKEY_CURRENT_USER, emptyKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &empty_, nullptr);
  RegOverridePredefKey(HKEY_CURRENT_USER, empty_);
}

HiddenCurrentUser::~HiddenCurrentUser() {
  // Goes back to the test user's key if one is in force, else to the real one. It must precede the
  // deletions, since emptyKeyPath was created below that key and not below the empty one.
  RegOverridePredefKey(HKEY_CURRENT_USER, TestCurrentUser::active());
  RegCloseKey(empty_);
  RegDeleteKeyW(HKEY_CURRENT_USER, emptyKeyPath);
  RegDeleteKeyW(HKEY_CURRENT_USER, testKeysPath);
}

std::wstring windowsPath(std::string_view unixPath) {
  std::wstring path = toWide(unixPath);
  // Only an absolute path gets the drive: "/tmp/a" becomes "Z:\tmp\a", while "build/a" becomes
  // "build\a" and stays relative.
  if (!path.empty() && path.front() == L'/') path = L"Z:" + path;
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::string readFileBytes(const std::string& path) {
  // Binary mode keeps CR LF pairs as stored. A file that can't be opened gives an empty string,
  // the same as an empty file; fileExists tells them apart.
  std::ifstream file(std::filesystem::path(toWide(path)), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(std::filesystem::path(toWide(path)), std::ios::binary | std::ios::trunc);
  file << bytes;
}

bool fileExists(const std::string& path) { return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

ChildProgram::ChildProgram(const std::wstring& exe, const std::wstring& appData, const std::wstring& temp,
                           const std::wstring& working, const ChildOptions& options) {
  // The text for the second case is a relative path on purpose, which leaves the shell with no
  // roaming folder to give.
  setUserRoamingFolder(options.withRoamingFolder ? appData : L"no roaming folder");
  std::wstring environment = childEnvironment(appData, temp, options);
  // The quotes keep a path with spaces as one argument. The string isn't const because
  // CreateProcessW may write to its command-line buffer.
  std::wstring commandLine = L"\"" + exe + L"\"" + (options.arguments.empty() ? L"" : L" " + options.arguments);
  std::wstring desktopName = options.desktop ? options.desktop : L"";
  STARTUPINFOW startup{sizeof startup};
  if (options.desktop) startup.lpDesktop = desktopName.data();
  // Also passed as the inherit flag: a handle in STARTUPINFOW is of use to the child only if
  // handles are inherited.
  const bool handsOver = options.standardError != nullptr;
  if (handsOver) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdError = options.standardError;
  }
  if (!startRetryingWine([&] {
        return CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, handsOver, CREATE_UNICODE_ENVIRONMENT,
                              environment.data(), working.c_str(), &startup, &process_);
      })) {
    // Zeroed so that started() is false, which exitStatus and the destructor check before they
    // touch the handle.
    process_ = {};
    return;
  }
  CloseHandle(process_.hThread);
}

ChildProgram::~ChildProgram() {
  if (!started()) return;
  // A zero timeout only asks whether the process has ended, so one that finished by itself isn't
  // terminated.
  if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_.hProcess, 1);
    // Under Wine the end is the server's to carry out: a deadline, not a hang.
    WaitForSingleObject(process_.hProcess, 60000);
  }
  CloseHandle(process_.hProcess);
}

std::optional<DWORD> ChildProgram::exitStatus(DWORD timeoutMs) const {
  DWORD code = 0;
  // The wait comes before the code is read because GetExitCodeProcess reports 259 for a running
  // process; after it, even a real exit status of 259 is told correctly. A program that never
  // started also gives nothing.
  if (!started() || WaitForSingleObject(process_.hProcess, timeoutMs) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process_.hProcess, &code))
    return std::nullopt;
  return code;
}
