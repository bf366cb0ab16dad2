#include "host/logon_start_win32.h"

#include "win32/environment.h"
#include "win32/log_file.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

RegistryValue textValue(const std::wstring& text) {
  RegistryValue value{true, REG_SZ, {}};
  value.data.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
  return value;
}

std::string failed(const char* what, WinError error) {
  return std::string("logon start: ") + what + " failed, error " + std::to_string(error.code);
}

}  // namespace

std::wstring logonCommand(const std::wstring& exePath) { return L"\"" + exePath + L"\" /tray"; }

LogonSettled settleLogonStart(bool connected, const std::wstring& command) {
  RegistryKey key;
  // Without the key nothing starts at logon; it is made only to write the value.
  WinError opened = connected ? createKey(HKEY_CURRENT_USER, runKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE, key)
                              : openKey(HKEY_CURRENT_USER, runKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE, key);
  if (opened) {
    if (!connected && opened.code == ERROR_FILE_NOT_FOUND) return {};
    logLine(failed("the Run key's opening", opened));
    return {LogonChange::None, opened};
  }
  RegistryValue now;
  WinError read = readValue(key, logonValueName, now);
  const RegistryValue wanted = connected ? textValue(command) : RegistryValue{};
  // A value that can't be read is written over or removed all the same.
  if (!read && now == wanted) return {};
  if (WinError error = writeValue(key, logonValueName, wanted)) {
    logLine(failed(connected ? "writing the Run value" : "removing the Run value", error));
    return {LogonChange::None, error};
  }
  if (connected) {
    logLine("logon start written: " + toUtf8(command));
    return {LogonChange::Written, {}};
  }
  logLine("logon start removed");
  return {LogonChange::Removed, {}};
}

LogonSettled settleLogonStart(bool connected) { return settleLogonStart(connected, logonCommand(executablePath())); }
