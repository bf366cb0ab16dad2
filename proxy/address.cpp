#include "proxy/address.h"

#include <algorithm>
#include <cctype>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isLetterOrDigit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

template <class Each>
bool allParts(std::string_view text, char separator, Each each) {
  for (;;) {
    size_t end = text.find(separator);
    if (!each(text.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

// Four decimal parts of 0 to 255. A part with a leading zero is refused:
// readers in the inet_addr tradition take 010 as octal, 8, so the address
// would mean one thing here and another to them.
bool isIPv4(std::string_view text) {
  int parts = 0;
  bool valid = allParts(text, '.', [&](std::string_view part) {
    ++parts;
    return !part.empty() && part.size() <= 3 && std::all_of(part.begin(), part.end(), isDigit) &&
           !(part.size() > 1 && part.front() == '0') && std::stoi(std::string(part)) <= 255;
  });
  return valid && parts == 4;
}

// Letters, digits and inner hyphens, 1 to 63 of them.
bool isLabel(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(), [](char c) { return isLetterOrDigit(c) || c == '-'; });
}

// A part the inet_aton tradition reads as a number: decimal digits (octal
// with a leading zero), or "0x" and hex digits.
bool isNumberPart(std::string_view part) {
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    return std::all_of(part.begin() + 2, part.end(), isHexDigit);
  }
  return !part.empty() && std::all_of(part.begin(), part.end(), isDigit);
}

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || !allParts(name, '.', isLabel)) return false;
  // A name made of numbers alone is read as an IPv4 address by the system's
  // lookup, in one to four parts of any base (0x7f.1 is 127.0.0.1), so it
  // must be one in the form that reads the same everywhere.
  return !allParts(name, '.', isNumberPart) || isIPv4(name);
}

// Eight groups of up to four hex digits, or fewer around one "::"; the last
// two may be written as an IPv4 address.
bool isIPv6(std::string_view text) {
  size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  int groups = 0;
  auto countGroups = [&](std::string_view side, bool last) {
    if (side.empty()) return true;
    return allParts(side, ':', [&](std::string_view group) {
      bool lastGroup = group.data() + group.size() == side.data() + side.size();
      if (last && lastGroup && group.find('.') != std::string_view::npos) {
        groups += 2;
        return isIPv4(group);
      }
      ++groups;
      return !group.empty() && group.size() <= 4 && std::all_of(group.begin(), group.end(), isHexDigit);
    });
  };
  if (gap == std::string_view::npos) return countGroups(text, true) && groups == 8;
  return countGroups(text.substr(0, gap), false) && countGroups(text.substr(gap + 2), true) && groups <= 7;
}

}  // namespace

bool isProxyHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return isIPv6(host.substr(1, host.size() - 2));
  return isHostName(host);
}

bool isProxyPort(int64_t port) { return port >= 1 && port <= 65535; }

std::string proxyAddress(std::string_view host, int64_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

std::optional<ProxyHostPort> splitProxyAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = address.substr(0, colon), digits = address.substr(colon + 1);
  // Five digits at most, so the number can't run past what it is read into.
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  const int64_t port = std::stoll(std::string(digits));
  if (!isProxyHost(host) || !isProxyPort(port)) return std::nullopt;
  return ProxyHostPort{std::string(host), uint16_t(port)};
}
