#pragma once
// The program's start at logon while connected: a value under the user's
// Run key (HKCU\Software\Microsoft\Windows\CurrentVersion\Run) named
// "FenroVPN", holding the executable's quoted path and " /tray", so that after
// a reboot the program watches the connection again from the notification
// area. It exists exactly while the record says connected: settled with each
// connect and restore, and at every start. The user's own "disabled" for it
// (Task Manager's Startup tab, kept elsewhere by Windows) is never touched.

#include <string>

#include "win32/error.h"

// The Run value's name, which the uninstaller removes too.
inline constexpr wchar_t logonValueName[] = L"FenroVPN";
inline constexpr wchar_t runKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The command the value holds for the executable at `exePath`: the path in
// quotes (it may hold spaces) and the switch.
std::wstring logonCommand(const std::wstring& exePath);

enum class LogonChange {
  None,     // already as it should be
  Written,  // the value was missing or held another command
  Removed,  // the value was there
};

struct LogonSettled {
  LogonChange change = LogonChange::None;
  WinError error;  // the registry refused; the value is as it was
};

// Makes the Run value exist with `command` when connected, and not exist
// otherwise; each change, and a failure, goes to the log.
LogonSettled settleLogonStart(bool connected, const std::wstring& command);

// settleLogonStart for this executable.
LogonSettled settleLogonStart(bool connected);
