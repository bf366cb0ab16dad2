#include "tests/support/win32_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sddl.h>

#include "proxy/proxy.h"
#include "win32/environment.h"
#include "win32/utf16.h"

namespace {

constexpr wchar_t emptyKeyPath[] = L"Software\\FenroVPN tests\\empty";

HKEY openSettings() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

}  // namespace

TempAppData::TempAppData() : previous_(environmentVariable(L"APPDATA")) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  static int counter = 0;
  std::wstring folder = std::wstring(temp) + L"fenro-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter);
  CreateDirectoryW(folder.c_str(), nullptr);
  folder_ = toUtf8(folder);
  SetEnvironmentVariableW(L"APPDATA", folder.c_str());
}

TempAppData::~TempAppData() {
  SetEnvironmentVariableW(L"APPDATA", previous_ ? previous_->c_str() : nullptr);
}

Config TempAppData::storedConfig() const {
  Config stored;
  decodeConfig(readFileBytes(settingsFile()), stored);
  return stored;
}

RawValue readRaw(const wchar_t* name) {
  RawValue value;
  HKEY key = openSettings();
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.data.resize(size);
    value.present = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return value;
}

void writeRaw(const wchar_t* name, const RawValue& value) {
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
  if (!raw.present || raw.type != REG_DWORD || raw.data.size() != 4) return std::nullopt;
  DWORD value;
  memcpy(&value, raw.data.data(), 4);
  return value;
}

std::optional<std::wstring> textValue(const wchar_t* name) {
  RawValue raw = readRaw(name);
  if (!raw.present || raw.type != REG_SZ) return std::nullopt;
  std::wstring text(reinterpret_cast<const wchar_t*>(raw.data.data()), raw.data.size() / sizeof(wchar_t));
  return text.substr(0, text.find(L'\0'));
}

SavedInternetSettings::SavedInternetSettings()
    : enable_(readRaw(L"ProxyEnable")), server_(readRaw(L"ProxyServer")), override_(readRaw(L"ProxyOverride")) {}

SavedInternetSettings::~SavedInternetSettings() {
  writeRaw(L"ProxyEnable", enable_);
  writeRaw(L"ProxyServer", server_);
  writeRaw(L"ProxyOverride", override_);
}

void registerRuntime(HKEY root, REGSAM view, const std::optional<std::wstring>& folder) {
  HKEY key = nullptr;
  RegCreateKeyExW(root, runtimeRegistrationKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr);
  if (folder) {
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder->c_str()),
                   DWORD((folder->size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, L"EBWebView");
  }
  RegCloseKey(key);
}

LockedInternetSettings::LockedInternetSettings() {
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, READ_CONTROL | WRITE_DAC, &key);
  DWORD size = 0;
  RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
  previous_.resize(size);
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
  RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, WRITE_DAC, &key);
  if (!previous_.empty()) RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, previous_.data());
  RegCloseKey(key);
}

HiddenCurrentUser::HiddenCurrentUser() {
  RegCreateKeyExW(HKEY_CURRENT_USER, emptyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &empty_, nullptr);
  RegOverridePredefKey(HKEY_CURRENT_USER, empty_);
}

HiddenCurrentUser::~HiddenCurrentUser() {
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  RegCloseKey(empty_);
}

std::wstring windowsPath(std::string_view unixPath) {
  std::wstring path = toWide(unixPath);
  if (!path.empty() && path.front() == L'/') path = L"Z:" + path;
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::string readFileBytes(const std::string& path) {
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
