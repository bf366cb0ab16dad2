#pragma once
// WinINet's proxy options of one connection, the names of the dial-up and VPN
// entries that carry options of their own, and WinINet's change
// notifications, as plain functions over the system-call table.

#include <cstdint>
#include <string>
#include <vector>

#include "win32/error.h"

// PROXY_TYPE_* flags of a connection.
inline constexpr uint32_t proxyDirect = 0x1, proxyManual = 0x2, proxyScript = 0x4, proxyDetect = 0x8;

// One connection's options; an empty text stands for an unset option.
struct ConnectionOptions {
  uint32_t flags = 0;
  std::string server, bypass, script;
};

// Which flags a query asks for: those the user set (INTERNET_PER_CONN_FLAGS_UI,
// else INTERNET_PER_CONN_FLAGS where a WinINet refuses that), or those in force.
enum class Flags { AsUserSet, InForce };

// The options of a connection by name; "" is the LAN connection.
WinError queryConnectionOptions(const std::string& connection, Flags which, ConnectionOptions& options);

// Sets the flags, server and bypass list of a connection, and its script URL
// when withScript.
WinError setConnectionOptions(const std::string& connection, const ConnectionOptions& options, bool withScript);

// The names of the dial-up, PPPoE and VPN entries of the phone book; none
// where there are none or rasapi32.dll is missing.
std::vector<std::string> dialUpEntries();

// Tells WinINet, and the programs that follow it, that the proxy settings
// changed. A WinINet that refuses one of the notifications is not told it.
void notifyProxyChanged();
