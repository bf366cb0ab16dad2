#pragma once
// Switches the current user's system proxy on to a location and puts the
// user's own setting back. Uses the saved proxy state of `config`.

#include <string>

#include "win32/error.h"

// The per-user settings that WinINet and the browsers following it use.
inline constexpr wchar_t internetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Points the per-user proxy at address ("host:port"). Saves the user's own
// ProxyEnable and ProxyServer first, once until the next restore; the caller
// saves the settings file after success. Only the key's opening and the writes
// of ProxyEnable and ProxyServer are reported.
WinError setSystemProxy(const std::string& address);

// Writes the saved values back, marks the program disconnected and saves the
// settings file. Only the key's opening is reported.
WinError clearSystemProxy();

// Tells WinINet, and the programs that follow it, that the settings changed.
void refreshProxySettings();
