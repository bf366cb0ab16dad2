#pragma once
// What is in force, as WinINet reads it, judged against a record: the part
// of the switch that decides whether a setting is ours, the user's as the
// record kept it, or someone else's. The switch, the restore and the
// record's life all judge by these, so that each reads a setting alike.
//
// A setting has three parts that users and other programs change as wholes:
// the manual proxy (ProxyEnable with ProxyServer, and each connection's proxy
// flag with its server), the bypass list, and the setup script with automatic
// detection (AutoConfigURL, and each connection's script URL and detection
// flag).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.h"
#include "win32/error.h"
#include "win32/internet_options.h"
#include "win32/registry.h"

// A connection's flags of each part: the manual proxy (with the direct flag
// beside it) and the setup script with automatic detection.
inline constexpr uint32_t manualFlags = proxyDirect | proxyManual, scriptFlags = proxyScript | proxyDetect;

// The legacy values the switch changes, in the order a restore writes them:
// ProxyEnable last, so the proxy is on again only once the user's server is back.
inline constexpr const wchar_t* legacyValues[] = {L"ProxyServer", L"ProxyOverride", L"AutoConfigURL", L"ProxyEnable"};

// The Internet Settings key, open to read and write, or missing altogether
// (deleted by someone else): then every legacy value reads as absent, and
// there is nothing there to put back.
struct SettingsKey {
  RegistryKey key;
  bool missing = false;
};

// Opens the key; a key that isn't there is no error, one that can't be opened is.
WinError openInternetSettings(SettingsKey& key);

// A user's whole proxy setting: the legacy values and each connection's options.
struct ProxyState {
  std::vector<SavedValue> values;
  std::vector<SavedConnection> connections;
};

// How a part stands against the record: as the switch wrote it, as the user
// had it (a restore cut short, or a switch that never took), or as someone
// else set it since.
enum class Part { Ours, Saved, Theirs };

inline bool isOurs(Part part) { return part == Part::Ours; }
inline bool goesBack(Part part) { return part != Part::Theirs; }

// The three parts of one place: the legacy values, or one connection.
struct Parts {
  Part manual = Part::Ours, bypass = Part::Ours, script = Part::Ours;

  bool allGoBack() const { return goesBack(manual) && goesBack(bypass) && goesBack(script); }
  bool anyGoesBack() const { return goesBack(manual) || goesBack(bypass) || goesBack(script); }
  bool allOurs() const { return isOurs(manual) && isOurs(bypass) && isOurs(script); }
};

// The part a legacy value belongs to.
Part partOf(const Parts& parts, std::string_view name);

// What is in force now beside the record's saved setting, part by part.
struct Judgement {
  std::vector<SavedValue> legacyNow;  // the legacy values as judged
  Parts legacy;                       // the legacy values' parts, with the LAN connection's taken in
  Parts legacyAlone;                  // the legacy values' parts as they read by themselves
  std::vector<std::pair<SavedConnection, Parts>> connections;  // each saved connection as it is now

  // Our manual proxy in the legacy values and every connection, and no setup
  // script or automatic detection over it.
  bool inForce() const;
  // Some part is someone else's.
  bool anyTheirs() const;
};

// Judges what is in force against the record and its saved setting. Fails on
// a value that can't be read.
WinError judge(const SettingsKey& key, const Config& record, const ProxyState& saved, Judgement& judgement);

// One legacy value's part judged now, from that part's values alone (the
// manual proxy's two, or the value itself), against the record and its
// saved setting. Fails on a value that can't be read.
WinError judgeValueNow(const SettingsKey& key, std::string_view name, const Config& record, const ProxyState& saved,
                       Part& part);

// One connection's parts against its saved options.
Parts judgeConnection(const SavedConnection& now, const SavedConnection& saved, const std::string& legacyBypass,
                      const Config& record);

// Every legacy value the switch changes, as stored; all absent in a missing
// key. A value that is there but can't be read fails the whole reading: it
// would be put back as absent.
WinError readLegacyValues(const SettingsKey& key, std::vector<SavedValue>& values);

// The proxy setting in force now: the legacy values, and the options of the
// LAN connection and of each dial-up entry.
WinError readProxyState(const SettingsKey& key, ProxyState& state);

// The user's setting as the record keeps it. A record from a program that
// kept only ProxyEnable and ProxyServer is put back as that program did: the
// server only when there is one, and the LAN connection to match.
ProxyState savedProxyState(const SettingsKey& key, const Config& record);

// The LAN connection ("") and each dial-up entry.
std::vector<std::string> everyConnection();

// The options of the named connections as the user set them; a connection
// WinINet can't tell about is left out, and so left alone.
std::vector<SavedConnection> connectionsNamed(const std::vector<std::string>& names);

// Whether the organisation's policy keeps the setting per machine or locks
// it: per-user writes then have no effect.
bool policyControlsProxy();

// Whether a ProxyServer text sends web requests to address ("host:port"):
// http and https each go there, by an entry of their own or a bare entry, and
// every bare entry names it. Letter case, white space and empty entries
// don't matter, as WinINet reads them.
bool namesAddress(std::string_view server, std::string_view address);

// Whether a server names what the record's switch set: its address, or the
// location it switched from. A record that names no address owns no server.
bool namesOurs(std::string_view server, const Config& record);

// The one address a ProxyServer text sends web requests to, when it sends
// them all to one; nothing otherwise.
std::optional<std::string> singleAddressOf(std::string_view server);

// The manual proxy's server in force now, whoever set it: the legacy values,
// else the LAN connection's options; nothing without one.
std::optional<std::string> manualServerInForce();

// The user's own bypass entries in their order, then those of ours they lack.
std::string bypassListWithOurs(std::string_view userList);

// How WinINet reads a saved legacy value as text: absent or not text is "".
std::string readsAsText(const SavedValue* value);

// Registry values in their stored forms.
RegistryValue registryValueOf(const SavedValue& value);
RegistryValue dwordValue(uint32_t number);
RegistryValue textValue(const std::string& text);

const SavedValue* findValue(const std::vector<SavedValue>& values, std::string_view name);
