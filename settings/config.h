#pragma once
// The settings record and its file form.

#include <cstdint>
#include <string>
#include <string_view>

// What the program keeps between runs, in the order the file lists it.
struct Config {
  std::string InstallID;    // "win-" and 24 lower-case hex digits; never changed once set
  uint32_t PrevEnable = 0;  // the user's own ProxyEnable, read before the first switch-on
  std::string PrevServer;   // the user's own ProxyServer, read before the first switch-on
  bool HasPrev = false;     // PrevEnable/PrevServer hold the user's values until the next restore
  std::string Connected;    // label of the location the proxy points at; empty when not connected

  bool operator==(const Config&) const = default;
};

// The file's text: a two-space indented JSON object with the five members in
// order, no newline at the end; <, >, &, U+2028 and U+2029 written as \u escapes
// so the text is safe to embed anywhere, other non-ASCII as UTF-8.
std::string encodeConfig(const Config& config);

// Applies the members of a settings text to the record. Names match exactly,
// else ignoring letter case; a member of the wrong type or out of range is
// skipped and null leaves its field. Returns false, with the record untouched,
// when the text is not one well-formed JSON value.
bool decodeConfig(std::string_view text, Config& config);
