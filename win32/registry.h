#pragma once
// Registry keys and values as plain functions over the registry API.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "win32/error.h"

// An open registry key, closed when it goes out of scope.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }

  HKEY get() const { return key_; }
  HKEY* receive() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// A value as stored: absent, or its type and raw bytes.
struct RegistryValue {
  bool present = false;
  DWORD type = 0;
  std::string data;

  bool operator==(const RegistryValue&) const = default;
};

// Opens an existing key below root.
WinError openKey(HKEY root, const wchar_t* path, REGSAM access, RegistryKey& key);

// Opens the key below root, creating it and any missing parents first.
WinError createKey(HKEY root, const wchar_t* path, REGSAM access, RegistryKey& key);

// The value as stored, absent when it is missing. A value that is there but
// can't be read is an error, never taken for absent: the value is left as it was.
WinError readValue(const RegistryKey& key, const wchar_t* name, RegistryValue& value);

// Stores the value with its type and bytes, or deletes it when it is absent
// (a value that is already missing counts as deleted).
WinError writeValue(const RegistryKey& key, const wchar_t* name, const RegistryValue& value);

// A stored value read as an integer or a text, by the rules below.
std::optional<uint32_t> integerOf(const RegistryValue& value);
std::optional<std::string> textOf(const RegistryValue& value);

// A REG_DWORD of 4 bytes or a REG_QWORD of 8 bytes (its low 32 bits); nothing
// for a missing or unreadable value or any other type or length.
std::optional<uint32_t> readInteger(const RegistryKey& key, const wchar_t* name);

// A REG_SZ or REG_EXPAND_SZ taken as stored (references not expanded); nothing
// for a missing or unreadable value or any other type.
std::optional<std::string> readText(const RegistryKey& key, const wchar_t* name);

WinError writeDword(const RegistryKey& key, const wchar_t* name, uint32_t value);
WinError writeText(const RegistryKey& key, const wchar_t* name, const std::string& value);
