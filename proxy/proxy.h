#pragma once
// Switches the current user's system proxy on to a location and puts the
// user's own setting back. Uses the saved proxy state of `config`.

#include <string>

#include "win32/error.h"

// The per-user settings that WinINet and the browsers following it use.
inline constexpr wchar_t internetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Policy that keeps the proxy per machine (ProxySettingsPerUser = 0 under
// HKLM) or locks it (Proxy = 1, under HKCU or HKLM): per-user writes are ignored.
inline constexpr wchar_t machinePolicyKey[] = L"SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr wchar_t lockPolicyKey[] = L"Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";

// Why a switch changed nothing, or a restore wrote nothing, without a failed call.
enum class Refusal {
  None,
  PolicyControlsProxy,  // the organisation's policy keeps the setting per machine or locks it
  NotTakenByWindows,    // WinINet doesn't answer with the location after the switch
  ChangedSinceSwitch,   // the proxy no longer says what the switch set: someone else's setting
};

// The outcome of a switch or a restore: a failed call's error, or a refusal.
struct SwitchResult {
  WinError error;
  Refusal refusal = Refusal::None;

  explicit operator bool() const { return error || refusal != Refusal::None; }
};

// Points the per-user proxy at address ("host:port"): the legacy values (the
// user's own bypass entries ahead of ours, no setup script) and WinINet's
// options of the LAN connection and of every dial-up entry (manual proxy
// only). Keeps the user's whole setting first, once until the next restore,
// in the settings file before anything is written, and switches nothing when
// that save fails. Refuses, writing nothing, where policy controls the proxy,
// and puts everything back when WinINet then doesn't answer with address.
// Reports the key's opening, that save and the writes of ProxyEnable and
// ProxyServer, after which everything written is put back too.
SwitchResult setSystemProxy(const std::string& address);

// Puts the user's saved setting back exactly, marks the program disconnected
// and saves the settings file. Where the proxy no longer says what the switch
// set, or no switch is on record, someone else's setting stays: the record is
// only forgotten. Without the
// user's own server back the proxy is switched off. Reports the key's opening
// and a failed ProxyEnable write, which leave the program connected.
SwitchResult clearSystemProxy();

// Tells WinINet, and the programs that follow it, that the settings changed.
void refreshProxySettings();
