#include "proxy/location_check.h"

#include <algorithm>

#include "proxy/directory.h"
#include "proxy/tcp.h"

namespace {

// "HTTP/1.1 200", with # for any digit: what a status line starts with.
constexpr std::string_view statusLineForm = "HTTP/1.# ###";
constexpr size_t statusAt = statusLineForm.find('#', 8);

// The most of a reply read for its status line, interim replies before it
// included: a proxy that streams bytes without ending a line is given up on.
constexpr size_t mostRead = 16 * 1024;
constexpr size_t readAtOnce = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text, a line not yet ended, could still become a status line.
bool mayBecomeStatusLine(std::string_view text) {
  for (size_t i = 0; i < text.size() && i < statusLineForm.size(); ++i) {
    bool fits = statusLineForm[i] == '#' ? isDigit(text[i]) : text[i] == statusLineForm[i];
    if (!fits) return false;
  }
  if (text.size() <= statusLineForm.size()) return true;
  char next = text[statusLineForm.size()];
  // A CR that comes last may be the start of the line's CRLF.
  return next == ' ' || (next == '\r' && text.size() == statusLineForm.size() + 1);
}

LocationAnswer answerOf(int status) {
  if (status == 407) return LocationAnswer::WantsPassword;
  return status >= 200 && status <= 299 ? LocationAnswer::Forwards : LocationAnswer::Refuses;
}

// Reads the reply up to the end of its final status line: interim (1xx)
// replies, each a status line and its header lines up to an empty one, are
// read past. Sets `at` to when the final status line came whole.
LocationAnswer readAnswer(TcpSocket socket, Deadline deadline, std::optional<std::chrono::steady_clock::time_point>& at) {
  std::string reply;
  size_t lineStart = 0, scanned = 0;
  bool inInterimHeaders = false;
  for (;;) {
    size_t end = reply.find('\n', scanned);
    if (end == std::string::npos) {
      scanned = reply.size();
      std::string_view partial = std::string_view(reply).substr(lineStart);
      // A line that has gone wrong is not waited out.
      if (!inInterimHeaders && !mayBecomeStatusLine(partial)) return LocationAnswer::NotHttp;
      if (reply.size() >= mostRead) return LocationAnswer::NotHttp;
      // A piece at a time, so that a proxy that sends a byte at a time costs little to read.
      std::optional<std::string> more = tcpReceive(socket, std::min(readAtOnce, mostRead - reply.size()), deadline);
      if (!more || more->empty()) {
        // Closed, or quiet till the deadline, before a status line ended.
        return reply.empty() ? LocationAnswer::Silent : LocationAnswer::NotHttp;
      }
      reply += *more;
      continue;
    }
    std::string_view line = std::string_view(reply).substr(lineStart, end - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart = scanned = end + 1;
    if (inInterimHeaders) {
      inInterimHeaders = !line.empty();
      continue;
    }
    std::optional<int> status = statusOfLine(line);
    if (!status) return LocationAnswer::NotHttp;
    if (*status >= 100 && *status <= 199) {
      inInterimHeaders = true;
      continue;
    }
    at = std::chrono::steady_clock::now();
    return answerOf(*status);
  }
}

}  // namespace

std::string_view tunnelRequest() {
  static const std::string request =
      std::string("CONNECT ") + directoryAuthority + " HTTP/1.1\r\nHost: " + directoryAuthority + "\r\n\r\n";
  return request;
}

std::optional<int> statusOfLine(std::string_view line) {
  if (line.size() < statusLineForm.size() || !mayBecomeStatusLine(line.substr(0, statusLineForm.size()))) {
    return std::nullopt;
  }
  if (line.size() > statusLineForm.size() && line[statusLineForm.size()] != ' ') return std::nullopt;
  std::string_view digits = line.substr(statusAt, 3);
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

TimedLocationAnswer timeLocation(const std::string& host, uint16_t port, std::chrono::milliseconds within) {
  auto start = std::chrono::steady_clock::now();
  Deadline deadline = start + within;
  // An IPv6 literal comes bracketed, as the proxy address writes it; the lookup takes it bare.
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  TcpSocket socket = tcpConnect(bracketed ? host.substr(1, host.size() - 2) : host, port, deadline);
  std::optional<std::chrono::steady_clock::time_point> at;
  LocationAnswer answer = LocationAnswer::NoConnection;
  if (socket != noTcpSocket) {
    answer = tcpSend(socket, tunnelRequest(), deadline) ? readAnswer(socket, deadline, at) : LocationAnswer::Silent;
    // Whatever the tunnel would carry stays unsent: closing it ends it.
    tcpClose(socket);
  }
  if (!at) at = std::chrono::steady_clock::now();
  return {answer, std::chrono::floor<std::chrono::milliseconds>(*at - start)};
}

LocationAnswer checkLocation(const std::string& host, uint16_t port, std::chrono::milliseconds within) {
  return timeLocation(host, port, within).answer;
}
