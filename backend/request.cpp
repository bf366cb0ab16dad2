#include "request.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "limits.h"
#include "text/ascii.h"

namespace {

// A table of the 256 byte values, true for those in chars, and for letters
// and digits when alphanumerics says so. Lookups never depend on a string's
// terminator or the locale.
constexpr std::array<bool, 256> byteClass(std::string_view chars, bool alphanumerics) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = alphanumerics && (isAsciiDigit(static_cast<char>(c)) || isAsciiLetter(static_cast<char>(c)));
  for (char c : chars) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr auto tokenChars = byteClass("!#$%&'*+-.^_`|~", true);
// A host name's characters (RFC 3986 §3.2.2): unreserved, sub-delims and
// the % of an escape; the same with ':' inside the brackets of an IP literal.
constexpr auto hostChars = byteClass("-._~!$&'()*+,;=%", true);
constexpr auto literalChars = byteClass("-._~!$&'()*+,;=%:", true);
constexpr auto schemeChars = byteClass("+-.", true);

bool in(const std::array<bool, 256>& table, char c) { return table[static_cast<unsigned char>(c)]; }

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// A control character other than a tab, which no field value may hold.
bool isValueControl(char c) { return isAsciiControl(c) && c != '\t'; }

// Whether every % in text starts an escape of two hexadecimal digits.
bool escapesWhole(std::string_view text) {
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1))
    if (at + 2 >= text.size() || asciiHexValue(text[at + 1]) < 0 || asciiHexValue(text[at + 2]) < 0) return false;
  return true;
}

// A Host value, or an absolute target's authority (RFC 9112 §3.2): a host
// name, an IPv4 address or an IP literal in brackets, then ":" and a port
// of digits if any. White space, a slash, a user name or a control
// character makes it one that different servers would read differently.
bool isHost(std::string_view value) {
  std::string_view host = value, rest;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view literal = value.substr(1, close - 1);
    if (!std::all_of(literal.begin(), literal.end(), [](char c) { return in(literalChars, c); })) return false;
    if (!escapesWhole(literal)) return false;
    rest = value.substr(close + 1);
  } else {
    size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return in(hostChars, c); }) || !escapesWhole(host))
      return false;
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && std::all_of(rest.begin() + 1, rest.end(), isAsciiDigit);
}

std::string_view trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Whether the comma-separated list (as Connection holds) names token.
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (equalIgnoringAsciiCase(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A query's form-encoded text decoded: %XX escapes and + for a space.
std::string decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && asciiHexValue(text[i + 1]) >= 0 && asciiHexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(asciiHexValue(text[i + 1]) * 16 + asciiHexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Takes the next line off text, without its line end; false when a bare CR
// lies inside it, which different readers would split in different places.
bool nextLine(std::string_view& text, std::string_view& line) {
  size_t end = text.find('\n');
  line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

// An absolute-form target, "http://host/path?query" (RFC 9112 §3.2.2),
// which a server must take as well as the path alone: sets target to the
// path and query, "/" for none. False when target is not in that form; sets
// status to 400 when it is, but names another scheme than HTTP's, a user,
// or a host that isn't one.
bool absoluteForm(std::string_view& target, int& status) {
  size_t separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0 || !isAsciiLetter(target.front())) return false;
  std::string_view scheme = target.substr(0, separator);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return in(schemeChars, c); })) return false;
  std::string_view rest = target.substr(separator + 3);
  size_t pathStart = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, pathStart);
  bool http = equalIgnoringAsciiCase(scheme, "http") || equalIgnoringAsciiCase(scheme, "https");
  // An http URI with an empty host is invalid (RFC 9110 §4.2.1), and one
  // naming a user is refused as RFC 9110 §4.2.4 advises.
  if (!http || authority.empty() || authority.front() == ':' || !isHost(authority)) {
    status = 400;
    return true;
  }
  target = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  status = 0;
  return true;
}

// Reads "METHOD TARGET HTTP/1.x" into request; returns 0 or the refusing status.
int parseRequestLine(std::string_view line, Request& request) {
  if (line.size() > limits::requestLineBytes) return 414;
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return 400;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!isToken(method) || target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        return c == ' ' || isAsciiControl(c);
      }))
    return 400;
  bool digits = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' && isAsciiDigit(version[5]) &&
                isAsciiDigit(version[7]);
  if (!digits) return 400;
  if (version[5] != '1') return 505;
  int status = 0;
  bool absolute = absoluteForm(target, status);
  if (status) return status;
  request.method = method;
  request.target = absolute && (target.empty() || target.front() == '?') ? "/" + std::string(target) : std::string(target);
  // A later 1.x is answered as 1.1 (RFC 9110 §2.5).
  request.minorVersion = version[7] == '0' ? 0 : 1;
  return 0;
}

// Reads one "Name: value" line into request; returns 0 or the refusing status.
int parseField(std::string_view line, Request& request) {
  if (line.size() > limits::headerLineBytes) return 431;
  // A line folded onto the one before (white space first), or white space
  // between the name and its colon, is read differently by different
  // servers: RFC 9112 §5.1 and §5.2 have it refused.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return 400;
  std::string_view value = trimmed(line.substr(colon + 1));
  if (std::any_of(value.begin(), value.end(), isValueControl)) return 400;
  if (request.fields.size() == limits::headerFields) return 431;
  request.fields.emplace_back(line.substr(0, colon), value);
  return 0;
}

// Reads a Content-Length value: one plain decimal number and nothing else,
// not even a list of the same number (RFC 9110 §8.6 leaves that to the
// server; nginx refuses it too). Returns false for anything else; a number
// too large to hold saturates, which the body cap refuses anyway.
bool parseLength(std::string_view text, size_t& length) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), isAsciiDigit)) return false;
  length = 0;
  for (char c : text) {
    size_t digit = static_cast<size_t>(c - '0');
    length = length > (SIZE_MAX - digit) / 10 ? SIZE_MAX : length * 10 + digit;
  }
  return true;
}

// The message's framing (RFC 9112 §6.3) and Host (§3.2): 0 when the request
// has no body and names one host, 400 when its length could be read two
// ways or it names no host, several or a malformed one, 413 when it has a body.
int checkFraming(const Request& request) {
  size_t hosts = 0, lengths = 0, codings = 0;
  std::string_view host, length, coding;
  for (const auto& [name, value] : request.fields) {
    if (equalIgnoringAsciiCase(name, "Host")) ++hosts, host = value;
    if (equalIgnoringAsciiCase(name, "Content-Length")) ++lengths, length = value;
    if (equalIgnoringAsciiCase(name, "Transfer-Encoding")) ++codings, coding = value;
  }
  if (hosts > 1 || (hosts == 0 && request.minorVersion == 1) || (hosts == 1 && !isHost(host))) return 400;
  if (codings > 0) {
    // Beside a length, in HTTP/1.0, or other than chunked alone, a coding
    // leaves the body's end in doubt. Chunked alone announces a body.
    if (lengths > 0 || request.minorVersion == 0 || codings > 1 || !equalIgnoringAsciiCase(coding, "chunked")) return 400;
    return 413;
  }
  if (lengths == 0) return 0;
  size_t bytes = 0;
  if (lengths > 1 || !parseLength(length, bytes)) return 400;
  return bytes > limits::bodyBytes ? 413 : 0;
}

}  // namespace

bool isTokenChar(char c) { return in(tokenChars, c); }

std::string_view Request::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (equalIgnoringAsciiCase(key, name)) return value;
  return {};
}

std::string_view Request::path() const { return std::string_view(target).substr(0, target.find('?')); }

std::string Request::query(std::string_view name) const {
  size_t mark = target.find('?');
  if (mark == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t equals = pair.find('=');
    if (decoded(pair.substr(0, equals)) == name) return equals == std::string_view::npos ? "" : decoded(pair.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

size_t leadingEmptyLines(std::string_view input) {
  size_t at = 0;
  for (;;) {
    if (input.substr(at, 2) == "\r\n") at += 2;
    else if (input.substr(at, 1) == "\n") at += 1;
    else return at;
  }
}

size_t headerEnd(std::string_view input, size_t& scanned) {
  for (size_t at = input.find('\n', scanned); at != std::string_view::npos; at = input.find('\n', at + 1)) {
    if (at + 1 < input.size() && input[at + 1] == '\n') return at + 2;
    if (at + 2 < input.size() && input[at + 1] == '\r' && input[at + 2] == '\n') return at + 3;
    if (at + 2 >= input.size()) {
      scanned = at;  // the empty line may yet follow this line end
      return 0;
    }
  }
  scanned = input.size();
  return 0;
}

int overlong(std::string_view partial, size_t& checked) {
  // Each line once, as it ends; a line's CR LF or LF doesn't count.
  auto length = [](std::string_view line) { return line.size() - (!line.empty() && line.back() == '\r'); };
  for (size_t end = partial.find('\n', checked); end != std::string_view::npos; end = partial.find('\n', checked)) {
    size_t limit = checked == 0 ? limits::requestLineBytes : limits::headerLineBytes;
    if (length(partial.substr(checked, end - checked)) > limit) return checked == 0 ? 414 : 431;
    checked = end + 1;
  }
  size_t last = length(partial.substr(checked));
  if (checked == 0) return last > limits::requestLineBytes ? 414 : 0;
  size_t requestLine = partial.find('\n') + 1;
  // The fields so far, as parseRequest counts them after the request line.
  return partial.size() - requestLine > limits::headerBytes || last > limits::headerLineBytes ? 431 : 0;
}

int parseRequest(std::string_view header, Request& request) {
  header.remove_prefix(leadingEmptyLines(header));
  std::string_view line;
  if (!nextLine(header, line)) return 400;
  if (int status = parseRequestLine(line, request)) return status;
  if (header.size() > limits::headerBytes) return 431;
  while (nextLine(header, line)) {
    if (line.empty()) {
      if (int status = checkFraming(request)) return status;
      std::string_view connection = request.field("Connection");
      request.keepAlive = request.minorVersion == 1 ? !listHas(connection, "close") : listHas(connection, "keep-alive");
      return 0;
    }
    if (int status = parseField(line, request)) return status;
  }
  return 400;
}
