#pragma once
// Switches the current user's system proxy on to a location and puts the
// user's own setting back, on the settings record it is handed. Three jobs,
// in three files: judging what is in force as WinINet reads it
// (proxy_in_force), the switch and the restore (proxy_switch), and the
// record's life between runs (proxy_record).
//
// The record's life, and the saves that carry what the system can't tell:
//   connect     On       saved once, before the first registry write, with
//                        the user's setting, our address, the label and when
//                        the connection began; no switch when it can't be saved
//   disconnect  Nothing  saved once, after the restore's last write
// A start and /disconnect decide from what is in force (settleRecord), so a
// run killed anywhere between those two saves, or a record whose save failed,
// never puts an old setting over a newer one of the user's: a switch cut
// short and a restore cut short both read as a setting not wholly ours, and
// whatever of it is still ours goes back.
//
// Before each of its writes, the switch and the restore read the value it
// replaces. One that is neither what the switch set nor the user's as the
// record keeps it was written by someone else while we were writing: it is
// left as they set it, the switch writes nothing more of ours, and the parts
// still ours go back (ChangedSinceSwitch). Each part is judged ours, or not,
// on its own, as WinINet reads it: a server that names our address in
// another letter case, with white space or an empty last entry, or for http
// and https alike, is ours.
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
// nothing when that can't be saved; a manual proxy already at address is
// kept as switched off, never as the user's own. Refuses, writing nothing, where policy
// controls the proxy or the user's values are lost, and puts everything back
// when WinINet then doesn't answer with address. Reports the key's opening,
// a value that can't be read, that save and the writes of ProxyEnable and
// ProxyServer, after which everything written is put back too. Someone
// else's write met on the way stops the switch: ChangedSinceSwitch, with
// their value kept and the rest of ours put back.
SwitchResult setSystemProxy(Settings& settings, const std::string& address, const std::string& label);

// The power button's disconnect: lets go as letGo does; with the user's
// values lost, switches the manual proxy off instead, while it is still the
// one in force when they were lost. Nothing to do without a switch on record.
SwitchResult clearSystemProxy(Settings& settings);

// Is our proxy still in force for this record: the manual proxy at its
// address, in the legacy values and every connection it wrote, no setup
// script or automatic detection over it, and no policy that makes a
// per-user setting ineffective. Not with the Internet Settings key gone.
bool ourProxyInForce(const Config& record);

// Let go of the record's switch: puts the user's saved part back wherever a
// part still holds what the switch wrote, leaves every part someone else
// changed, and forgets the record. Reports the key's opening, a value that
// can't be read and a failed ProxyEnable write, which keep the record;
// ChangedSinceSwitch when some part was someone else's, or policy has taken
// the setting over. A part that is gone with the key has nothing to put back.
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

// Settles a record left by an earlier run against what is in force. A
// record this user saved from another settings folder, whose proxy is in
// force, is taken; one that names no address (an older program's) takes the
// manual proxy in force; a lost one is forgotten once the proxy in force is
// no longer the one it names.
Found settleRecord(Settings& settings);

// A switch's or a restore's outcome for the log, in English.
std::string describeOutcome(const SwitchResult& result);

// Tells WinINet, and the programs that follow it, that the settings changed.
void refreshProxySettings();
