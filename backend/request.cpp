#include "request.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "limits.h"

namespace {

// The characters of a token (RFC 9110 §5.6.2): a method or a field name.
bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// A control character other than a tab, which no field value or target may hold.
bool isControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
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
    if (sameLetters(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A query's form-encoded text decoded: %XX escapes and + for a space.
std::string decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Header lines before the request line that are empty, which RFC 9112 §2.2 lets a server pass over.
size_t leadingEmptyLines(std::string_view header) {
  size_t at = 0;
  for (;;) {
    if (header.substr(at, 2) == "\r\n") at += 2;
    else if (header.substr(at, 1) == "\n") at += 1;
    else return at;
  }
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
        return c == ' ' || isControl(c) || c == '\t';
      }))
    return 400;
  bool digits = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' &&
                std::isdigit(static_cast<unsigned char>(version[5])) && std::isdigit(static_cast<unsigned char>(version[7]));
  if (!digits) return 400;
  if (version[5] != '1') return 505;
  request.method = method;
  request.target = target;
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
  if (std::any_of(value.begin(), value.end(), isControl)) return 400;
  if (request.fields.size() == limits::headerFields) return 431;
  request.fields.emplace_back(line.substr(0, colon), value);
  return 0;
}

// Reads a Content-Length value: one plain decimal number and nothing else,
// not even a list of the same number (RFC 9110 §8.6 leaves that to the
// server; nginx refuses it too). Returns false for anything else; a number
// too large to hold saturates, which the body cap refuses anyway.
bool parseLength(std::string_view text, size_t& length) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  length = 0;
  for (char c : text) {
    size_t digit = static_cast<size_t>(c - '0');
    length = length > (SIZE_MAX - digit) / 10 ? SIZE_MAX : length * 10 + digit;
  }
  return true;
}

// The message's framing (RFC 9112 §6.3) and Host (§3.2): 0 when the request
// has no body and names one host, 400 when its length could be read two
// ways or it names no host or several, 413 when it has a body.
int checkFraming(const Request& request) {
  size_t hosts = 0, lengths = 0, codings = 0;
  std::string_view length, coding;
  for (const auto& [name, value] : request.fields) {
    if (sameLetters(name, "Host")) ++hosts;
    if (sameLetters(name, "Content-Length")) ++lengths, length = value;
    if (sameLetters(name, "Transfer-Encoding")) ++codings, coding = value;
  }
  if (hosts > 1 || (hosts == 0 && request.minorVersion == 1)) return 400;
  if (codings > 0) {
    // Beside a length, in HTTP/1.0, or other than chunked alone, a coding
    // leaves the body's end in doubt. Chunked alone announces a body.
    if (lengths > 0 || request.minorVersion == 0 || codings > 1 || !sameLetters(coding, "chunked")) return 400;
    return 413;
  }
  if (lengths == 0) return 0;
  size_t bytes = 0;
  if (lengths > 1 || !parseLength(length, bytes)) return 400;
  return bytes > limits::bodyBytes ? 413 : 0;
}

}  // namespace

std::string_view Request::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (sameLetters(key, name)) return value;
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

int overlong(std::string_view partial) {
  partial.remove_prefix(leadingEmptyLines(partial));
  size_t lineEnd = partial.find('\n');
  if (lineEnd == std::string_view::npos) return partial.size() > limits::requestLineBytes ? 414 : 0;
  if (lineEnd > limits::requestLineBytes) return 414;
  size_t lastLine = partial.rfind('\n') + 1;
  return partial.size() > limits::headerBytes || partial.size() - lastLine > limits::headerLineBytes ? 431 : 0;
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
