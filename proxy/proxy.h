#pragma once
// Switches the current user's system proxy on to a location and puts the
// user's own setting back. Uses the saved proxy state of `config`.

#include <string>

#include "win32/error.h"

// The per-user settings that WinINet and the browsers following it use.
inline constexpr wchar_t internetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Points the per-user proxy at address ("host:port"), keeping the user's own
// bypass entries ahead of ours. Records the user's own ProxyEnable and
// ProxyServer first, once until the next restore, in the settings file before
// anything is written, and switches nothing when that save fails. Reports the
// key's opening, that save and the writes of ProxyEnable and ProxyServer; a
// failed ProxyServer write of a first switch-on puts the user's ProxyEnable back.
WinError setSystemProxy(const std::string& address);

// Writes the saved values back, marks the program disconnected and saves the
// settings file. Without the user's own server to put back the proxy is
// switched off. Reports the key's opening and a failed ProxyEnable write, which
// leave the program connected.
WinError clearSystemProxy();

// Tells WinINet, and the programs that follow it, that the settings changed.
void refreshProxySettings();
