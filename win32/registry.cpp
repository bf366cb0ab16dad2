/*
 * Moves registry values between Windows and RegistryValue, which holds a type, raw bytes and
 * whether the value exists. readValue and writeValue carry values of any type, while integerOf and
 * textOf interpret the bytes without touching the registry. readInteger and readText join the two
 * steps. Status codes come back as WinError, which tests true on failure.
 */
#include "win32/registry.h"

#include <cstring>

#include "win32/system_calls.h"
#include "win32/utf16.h"

WinError openKey(HKEY root, const wchar_t* path, REGSAM access, RegistryKey& key) {
  return WinError{DWORD(systemCalls.openKey(root, path, 0, access, key.receive()))};
}

WinError createKey(HKEY root, const wchar_t* path, REGSAM access, RegistryKey& key) {
  return WinError{DWORD(systemCalls.createKey(root, path, 0, nullptr, 0, access, nullptr, key.receive(), nullptr))};
}

// Asks for the size, then for the data, and starts over when the value changes in between. A
// missing value is a success with present false, so callers have to check present as well as the
// error. On other errors value is left untouched, since the work is done in a local copy.
WinError readValue(const RegistryKey& key, const wchar_t* name, RegistryValue& value) {
  RegistryValue read;
  DWORD size = 0;
  for (;;) {
    LSTATUS status = systemCalls.queryValue(key.get(), name, nullptr, &read.type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
      value = {};
      return {};
    }
    if (status != ERROR_SUCCESS) return WinError{DWORD(status)};
    read.data.assign(size, '\0');
    status = systemCalls.queryValue(key.get(), name, nullptr, &read.type, reinterpret_cast<BYTE*>(read.data.data()), &size);
    if (status == ERROR_MORE_DATA) continue;  // the value grew between the two reads
    if (status == ERROR_FILE_NOT_FOUND) continue;  // removed between them: the first read says so
    if (status != ERROR_SUCCESS) return WinError{DWORD(status)};
    // The value may have shrunk since its size was asked, so the data is cut to what the second
    // call delivered.
    read.data.resize(size);
    read.present = true;
    value = std::move(read);
    return {};
  }
}

// A value marked as not present is deleted, and one already gone counts as done. Writing back what
// readValue gave thus also restores an absence.
WinError writeValue(const RegistryKey& key, const wchar_t* name, const RegistryValue& value) {
  if (!value.present) {
    LSTATUS status = systemCalls.deleteValue(key.get(), name);
    return WinError{status == ERROR_FILE_NOT_FOUND ? 0 : DWORD(status)};
  }
  return WinError{DWORD(systemCalls.setValue(key.get(), name, 0, value.type,
                                             reinterpret_cast<const BYTE*>(value.data.data()), DWORD(value.data.size())))};
}

std::optional<uint32_t> integerOf(const RegistryValue& value) {
  if (!value.present) return std::nullopt;
  // The size is checked along with the type, because stored data needn't match its type and the
  // copy below reads four bytes.
  if (!(value.type == REG_DWORD && value.data.size() == 4) && !(value.type == REG_QWORD && value.data.size() == 8)) {
    return std::nullopt;
  }
  uint32_t low = 0;
  std::memcpy(&low, value.data.data(), sizeof low);  // both types are little-endian: the low half comes first
  // A REG_QWORD of 0x100000002 gives 2: the high half is dropped.
  return low;
}

std::optional<std::string> textOf(const RegistryValue& value) {
  if (!value.present || (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) return std::nullopt;
  // The stored data may or may not end with its NUL; the text stops at the first one.
  std::wstring wide(value.data.size() / sizeof(wchar_t), L'\0');
  // The division rounds down, so an odd last byte is left out: 5 bytes give 2 characters.
  std::memcpy(wide.data(), value.data.data(), wide.size() * sizeof(wchar_t));
  return toUtf8(std::wstring_view(wide).substr(0, wide.find(L'\0')));
}

// Nothing comes back alike for a missing value, a failed read and a value of another type; a
// caller that must tell them apart needs readValue.
std::optional<uint32_t> readInteger(const RegistryKey& key, const wchar_t* name) {
  RegistryValue value;
  if (readValue(key, name, value)) return std::nullopt;
  return integerOf(value);
}

std::optional<std::string> readText(const RegistryKey& key, const wchar_t* name) {
  RegistryValue value;
  if (readValue(key, name, value)) return std::nullopt;
  return textOf(value);
}

WinError writeDword(const RegistryKey& key, const wchar_t* name, uint32_t value) {
  DWORD data = value;
  return WinError{DWORD(systemCalls.setValue(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data))};
}

WinError writeText(const RegistryKey& key, const wchar_t* name, const std::string& value) {
  std::wstring wide = toWide(value);
  // The size is in bytes and includes the closing NUL: "on" takes 6.
  DWORD size = DWORD((wide.size() + 1) * sizeof(wchar_t));
  return WinError{DWORD(systemCalls.setValue(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()), size))};
}
