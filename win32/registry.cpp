#include "win32/registry.h"

#include <cstring>
#include <vector>

#include "win32/system_calls.h"
#include "win32/utf16.h"

WinError openKey(HKEY root, const wchar_t* path, REGSAM access, RegistryKey& key) {
  return WinError{DWORD(systemCalls.openKey(root, path, 0, access, key.receive()))};
}

WinError createKey(HKEY root, const wchar_t* path, REGSAM access, RegistryKey& key) {
  return WinError{DWORD(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, key.receive(), nullptr))};
}

WinError flushKey(const RegistryKey& key) { return WinError{DWORD(RegFlushKey(key.get()))}; }

std::optional<uint32_t> readInteger(const RegistryKey& key, const wchar_t* name) {
  DWORD type = 0;
  unsigned char data[8] = {};
  DWORD size = sizeof data;
  if (systemCalls.queryValue(key.get(), name, nullptr, &type, data, &size) != ERROR_SUCCESS) return std::nullopt;
  if (!(type == REG_DWORD && size == 4) && !(type == REG_QWORD && size == 8)) return std::nullopt;
  uint32_t low = 0;
  std::memcpy(&low, data, sizeof low);  // both types are little-endian: the low half comes first
  return low;
}

std::optional<std::string> readText(const RegistryKey& key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (systemCalls.queryValue(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  for (;;) {
    size = DWORD(buffer.size() * sizeof(wchar_t));
    LSTATUS status = systemCalls.queryValue(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (status == ERROR_MORE_DATA) {  // the value grew between the two reads
      buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
      continue;
    }
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    break;
  }
  // The stored data may or may not end with its NUL; the text stops at the first one.
  std::wstring_view text(buffer.data(), size / sizeof(wchar_t));
  return toUtf8(text.substr(0, text.find(L'\0')));
}

WinError writeDword(const RegistryKey& key, const wchar_t* name, uint32_t value) {
  DWORD data = value;
  return WinError{DWORD(systemCalls.setValue(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data))};
}

WinError writeText(const RegistryKey& key, const wchar_t* name, const std::string& value) {
  std::wstring wide = toWide(value);
  DWORD size = DWORD((wide.size() + 1) * sizeof(wchar_t));
  return WinError{DWORD(systemCalls.setValue(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()), size))};
}
