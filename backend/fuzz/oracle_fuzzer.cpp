// Checks every request the backend accepts, and every reply it sends,
// against rules written out here on their own, apart from the parser's:
// an accepted request's method and field names are tokens, nothing in its
// header is a control character (but the tab in a value), it names exactly
// one Host (HTTP/1.0 at most one), it announces no body, and each reply is a
// well-formed HTTP/1.1 message whose length is what it carries.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/request.h"
#include "support.h"

namespace {

[[noreturn]] void fault() { std::abort(); }

bool tokenByte(unsigned char c) {
  static constexpr std::string_view signs("!#$%&'*+-.^_`|~");
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || signs.find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!tokenByte(c)) return false;
  return true;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view withoutSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The lines of a header without their CR LF or LF, the empty one that ends it left out.
std::vector<std::string_view> lines(std::string_view header) {
  std::vector<std::string_view> all;
  while (!header.empty()) {
    size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
  }
  while (!all.empty() && all.back().empty()) all.pop_back();
  return all;
}

// An accepted header, by the rules above; the header starts at its request line.
void checkAccepted(std::string_view header, const Request& request) {
  std::vector<std::string_view> all = lines(header);
  if (all.empty()) fault();
  std::string_view requestLine = all.front();
  size_t space = requestLine.find(' ');
  if (space == std::string_view::npos || !token(requestLine.substr(0, space))) fault();
  if (requestLine.substr(0, space) != request.method) fault();
  for (unsigned char c : requestLine)
    if (c < 0x20 || c == 0x7f) fault();
  size_t hosts = 0;
  if (all.size() - 1 != request.fields.size()) fault();
  for (size_t i = 1; i < all.size(); ++i) {
    std::string_view line = all[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) fault();
    std::string_view name = line.substr(0, colon), value = withoutSpace(line.substr(colon + 1));
    if (name != request.fields[i - 1].first || value != request.fields[i - 1].second) fault();
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) fault();
    if (sameName(name, "Host")) ++hosts;
    if (sameName(name, "Transfer-Encoding")) fault();
    if (sameName(name, "Content-Length") && value.find_first_not_of('0') != std::string_view::npos) fault();
  }
  if (request.minorVersion == 1 ? hosts != 1 : hosts > 1) fault();
  if (request.target.empty()) fault();
  for (unsigned char c : request.target)
    if (c <= 0x20 || c == 0x7f) fault();
}

// One reply at the start of sent, well formed: its status, and whether it
// carries a body of the length it says (never for a HEAD's). Returns its size.
size_t checkReply(std::string_view sent, bool head, int& status, bool& closes) {
  size_t end = sent.find("\r\n\r\n");
  if (end == std::string_view::npos || sent.substr(0, 9) != "HTTP/1.1 ") fault();
  std::string_view statusLine = sent.substr(0, sent.find("\r\n"));
  if (statusLine.size() < 13 || statusLine[12] != ' ') fault();
  status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') fault();
    status = status * 10 + (statusLine[i] - '0');
  }
  std::vector<std::string_view> fields = lines(sent.substr(statusLine.size() + 2, end + 2 - statusLine.size() - 2));
  long length = -1;
  closes = false;
  size_t connections = 0;
  for (std::string_view field : fields) {
    size_t colon = field.find(": ");
    if (colon == std::string_view::npos || !token(field.substr(0, colon))) fault();
    std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
    // A value may hold a tab, as the page's own header list may (RFC 9110 §5.5).
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) fault();
    if (sameName(name, "Content-Length")) {
      if (length >= 0 || value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) fault();
      length = std::atol(std::string(value).c_str());
    }
    if (sameName(name, "Connection")) ++connections, closes = value == "close";
  }
  if (connections != 1) fault();
  if (status == 204 ? length >= 0 : length < 0) fault();
  size_t body = head || length < 0 ? 0 : static_cast<size_t>(length);
  if (sent.size() < end + 4 + body) fault();
  return end + 4 + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Exchange exchange;
  exchange.received(input.data(), input.size());
  CallerAddress caller = []() -> const std::string& { return fuzzCaller(); };
  std::string_view rest(input);
  for (;;) {
    // The request the exchange will answer next, read here as well.
    rest.remove_prefix(leadingEmptyLines(rest));
    size_t scanned = 0;
    size_t end = headerEnd(rest, scanned);
    Request request;
    size_t checked = 0;
    int refusal = end == 0 ? overlong(rest, checked) : parseRequest(rest.substr(0, end), request);
    bool answered = exchange.answerNext(fuzzDirectory(), caller, false);
    if (end == 0 && refusal == 0) {
      if (answered || !exchange.output().empty()) fault();  // nothing whole to answer
      return 0;
    }
    if (!answered) fault();
    if (refusal == 0) checkAccepted(rest.substr(0, end), request);
    std::string sent;
    takeOutput(exchange.output(), sent);
    int status = 0;
    bool closes = false;
    size_t replySize = checkReply(sent, refusal == 0 && request.method == "HEAD", status, closes);
    if (replySize != sent.size()) fault();  // one reply for one request
    if (refusal != 0) {
      if (status != refusal || !closes || !exchange.closing()) fault();
      return 0;
    }
    if (status != 200 && status != 204 && status != 404 && status != 405 && status != 501) fault();
    if (closes != exchange.closing()) fault();
    if (closes) return 0;
    rest.remove_prefix(end);
  }
}
