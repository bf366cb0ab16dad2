#pragma once
// The settings record and its file form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One of the user's Internet Settings values as the switch found it: absent,
// or its registry type and raw bytes.
struct SavedValue {
  std::string Name;
  bool Present = false;
  uint32_t Type = 0;
  std::string Data;

  bool operator==(const SavedValue&) const = default;
};

// One connection's proxy options as WinINet held them: the LAN connection
// (empty name) or a dial-up or VPN entry. Empty texts stand for unset options.
struct SavedConnection {
  std::string Name;
  uint32_t Flags = 0;  // PROXY_TYPE_* as the user set them
  std::string Server, Bypass, Script;

  bool operator==(const SavedConnection&) const = default;
};

// What the program keeps between runs, in the order the file lists it. The
// last three hold the rest of the saved proxy state; the file lists them only
// while they hold something, so that an older program still finds its five
// members and a file with no saved state has exactly those.
struct Config {
  std::string InstallID;    // "win-" and 24 lower-case hex digits; never changed once set
  uint32_t PrevEnable = 0;  // the user's own ProxyEnable, read before the first switch-on
  std::string PrevServer;   // the user's own ProxyServer, read before the first switch-on
  bool HasPrev = false;     // PrevEnable/PrevServer hold the user's values until the next restore
  std::string Connected;    // label of the location the proxy points at; empty when not connected
  std::vector<SavedValue> PrevValues;            // the user's legacy values, every one the switch changes
  std::vector<SavedConnection> PrevConnections;  // the user's options of each connection the switch changes
  std::string OurServer;                         // the address the switch put in force

  bool operator==(const Config&) const = default;
};

// The file's text: a two-space indented JSON object with the five members in
// order, then "prev_values", "prev_connections" and "our_server" where they
// hold something, no newline at the end; <, >, &, U+2028 and U+2029 written as \u escapes
// so the text is safe to embed anywhere, other non-ASCII as UTF-8.
std::string encodeConfig(const Config& config);

// Applies the members of a settings text to the record. Names match exactly,
// else ignoring letter case; a member of the wrong type or out of range is
// skipped and null leaves its field. Returns false, with the record untouched,
// when the text is not one well-formed JSON value.
bool decodeConfig(std::string_view text, Config& config);
