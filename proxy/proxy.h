#pragma once
// Switches the current user's system proxy on to a location and puts the
// user's own setting back, on the settings record it is handed.
//
// The record's life, and the one save of each step:
//   connect     Switching  saved before the first registry write, with the
//                          user's setting, our address and the label; no
//                          switch when it can't be saved
//               On         saved once WinINet answers with the location
//   disconnect  Restoring  saved before the first registry write
//               Nothing    saved after the restore
// A start and /disconnect decide from what is in force (settleRecord), so a
// record whose save failed, or a run killed between two steps, never puts an
// old setting over a newer one of the user's.
//
// A setting has three parts that users and other programs change as wholes:
// the manual proxy (ProxyEnable with ProxyServer, and each connection's proxy
// flag with its server), the bypass list, and the setup script with automatic
// detection (AutoConfigURL, and each connection's script URL and detection
// flag). Each is judged ours, or not, on its own, as WinINet reads it: a
// server that names our address in another letter case, with white space or
// an empty last entry, or once for each scheme, is ours.
//
// Everything here changes the record through its Settings, so it runs where
// the record's one user runs: while the window is open, inside a bound
// function's turn on the bridge.

#include <cstddef>
#include <string>

#include "settings/config.h"
#include "settings/settings.h"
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
  ChangedSinceSwitch,   // a part no longer says what the switch set: someone else's, left as they set it
  ValuesLost,           // the user's own setting is lost while a manual proxy is in force
};

// The outcome of a switch or a restore: a failed call's error, or a refusal.
struct SwitchResult {
  WinError error;
  Refusal refusal = Refusal::None;

  explicit operator bool() const { return error || refusal != Refusal::None; }
};

// Points the per-user proxy at address ("host:port") and names the connection
// label: the legacy values (the user's own bypass entries ahead of ours, no
// setup script) and WinINet's options of the LAN connection and of every
// dial-up entry (manual proxy only). Keeps the user's whole setting first,
// read from the system unless our proxy is still in force, and switches
// nothing when that can't be saved. Refuses, writing nothing, where policy
// controls the proxy or the user's values are lost, and puts everything back
// when WinINet then doesn't answer with address. Reports the key's opening,
// a value that can't be read, that save and the writes of ProxyEnable and
// ProxyServer, after which everything written is put back too.
SwitchResult setSystemProxy(Settings& settings, const std::string& address, const std::string& label);

// The power button's disconnect: lets go as letGo does, after saving that a
// restore is under way; with the user's values lost, switches the manual
// proxy off instead. Nothing to do without a switch on record.
SwitchResult clearSystemProxy(Settings& settings);

// Is our proxy still in force for this record: the manual proxy at its
// address, in the legacy values and every connection it wrote, and no setup
// script or automatic detection over it.
bool ourProxyInForce(const Config& record);

// Let go of the record's switch: puts the user's saved part back wherever a
// part still holds what the switch wrote, leaves every part someone else
// changed, and forgets the record. Reports the key's opening, a value that
// can't be read and a failed ProxyEnable write, which keep the record;
// ChangedSinceSwitch when some part was someone else's.
SwitchResult letGo(Settings& settings);

// What covering new connections did: a failed save, which changes nothing,
// or how many connections got our options.
struct Covered {
  WinError error;
  size_t connections = 0;
};

// While connected, gives each dial-up or VPN entry the switch didn't set (one
// made or connected since) the manual proxy at our address, as the switch
// does, after saving the entry's own options into the record for the restore
// to put back.
Covered coverNewConnections(Settings& settings);

// Whether a manual proxy is in force now, whoever set it.
bool manualProxyInForce();

// What a start or /disconnect finds, having decided from the system.
enum class Found {
  NothingDue,  // no switch of ours is on record, or one that never took was put back
  Connected,   // our proxy is in force: the record says On
  LetGo,       // someone else has the proxy: the parts still ours went back, the record is forgotten
  ValuesLost,  // the record is lost while a manual proxy is in force
};

// Settles a record left by an earlier run against what is in force.
Found settleRecord(Settings& settings);

// Tells WinINet, and the programs that follow it, that the settings changed.
void refreshProxySettings();
