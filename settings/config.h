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

// Where the saved proxy state stands in its life. A start and /disconnect
// that find anything but Nothing decide from what is in force, not from this.
enum class Life {
  Nothing,    // no switch of ours on record
  Switching,  // the user's setting and our address are saved; the switch's writes may or may not have happened
  On,         // the switch took: the proxy was ours when this was saved
  Restoring,  // the user asked to disconnect; the restore's writes may or may not have happened
  Lost,       // both copies of the record were lost while a manual proxy was in force
};

// What the program keeps between runs, in the order the file lists it. The
// five members an older program knows come first; the rest of the saved proxy
// state follows only while it holds something, then the save's sequence
// number, and last when the connection began, for the page's timer alone.
struct Config {
  std::string InstallID;    // "win-" and 24 lower-case hex digits; never changed once set
  uint32_t PrevEnable = 0;  // the user's own ProxyEnable, read before the first switch-on
  std::string PrevServer;   // the user's own ProxyServer, read before the first switch-on
  bool HasPrev = false;     // PrevEnable/PrevServer hold the user's values until the next restore
  std::string Connected;    // label of the location the proxy points at; empty when not connected
  std::vector<SavedValue> PrevValues;            // the user's legacy values, every one the switch changes
  std::vector<SavedConnection> PrevConnections;  // the user's options of each connection the switch changes
  std::string OurServer;                         // the address the switch put in force
  Life State = Life::Nothing;  // written where it isn't Nothing, which the program keeps only without HasPrev or a label
  std::string FormerServer;  // after a switch from one location to another: the address in force before it
  uint64_t Seq = 0;          // bumped by every save, so that the newer of the file and its copy is known
  int64_t Since = 0;         // when the connection began, in milliseconds since 1970 UTC; 0 when none or unknown

  bool operator==(const Config&) const = default;
};

// The file's text: a two-space indented JSON object with the five members in
// order, then "prev_values", "prev_connections", "our_server", "state" and
// "former_server" where they hold something, "seq", and "since" while there
// is a connection, no newline at the end; <, >, &, U+2028 and U+2029 written as \u escapes
// so the text is safe to embed anywhere, other non-ASCII as UTF-8.
std::string encodeConfig(const Config& config);

// Applies the members of a settings text to the record. Names match exactly,
// else ignoring letter case, and null leaves a field as it is. One of the five
// members of the wrong type or out of range is skipped. Returns false, with the
// record untouched, when the text is not a record: not one well-formed JSON
// value, not an object, or with a member of the rest of the saved proxy state
// that doesn't fit its field, since a record without all of it can't be put
// back. A record without "state" is an older program's: On while has_prev or
// a connection label says so. A "state" of a name this program doesn't know
// (a newer program's) is Switching while the record holds a switch, so that
// a start decides from what is in force with the values it holds, else
// Nothing. A "since" that isn't a whole number in range is left at 0: the
// record stands without it.
bool decodeConfig(std::string_view text, Config& config);
