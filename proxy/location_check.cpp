#include "proxy/location_check.h"

#include <cctype>

#include "proxy/directory.h"
#include "proxy/tcp.h"

namespace {

// "HTTP/1.1 200", with # for any digit: all the check reads.
constexpr std::string_view statusLineForm = "HTTP/#.# ###";
constexpr size_t statusAt = statusLineForm.find('#', 8);

// Whether the text could be the start of a status line, as far as it goes.
bool mayStartStatusLine(std::string_view text) {
  for (size_t i = 0; i < text.size() && i < statusLineForm.size(); ++i) {
    bool fits = statusLineForm[i] == '#' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                         : text[i] == statusLineForm[i];
    if (!fits) return false;
  }
  return true;
}

LocationAnswer answerOf(std::string_view statusLine) {
  std::string_view status = statusLine.substr(statusAt, 3);
  if (status == "407") return LocationAnswer::WantsPassword;
  return status.front() == '2' ? LocationAnswer::Forwards : LocationAnswer::Refuses;
}

}  // namespace

std::string_view tunnelRequest() {
  static const std::string request =
      std::string("CONNECT ") + directoryAuthority + " HTTP/1.1\r\nHost: " + directoryAuthority + "\r\n\r\n";
  return request;
}

bool startsWithStatusLine(std::string_view reply) {
  return reply.size() >= statusLineForm.size() && mayStartStatusLine(reply);
}

LocationAnswer checkLocation(const std::string& host, uint16_t port, std::chrono::milliseconds within) {
  Deadline deadline = std::chrono::steady_clock::now() + within;
  // An IPv6 literal comes bracketed, as the proxy address writes it; the lookup takes it bare.
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  TcpSocket socket = tcpConnect(bracketed ? host.substr(1, host.size() - 2) : host, port, deadline);
  if (socket == noTcpSocket) return LocationAnswer::NoConnection;
  std::string reply;
  if (tcpSend(socket, tunnelRequest(), deadline)) {
    // The status line may come in pieces; one that goes wrong is not waited out.
    while (reply.size() < statusLineForm.size() && mayStartStatusLine(reply)) {
      std::optional<std::string> more = tcpReceive(socket, statusLineForm.size() - reply.size(), deadline);
      if (!more || more->empty()) break;
      reply += *more;
    }
  }
  // Whatever the tunnel would carry stays unsent: closing it ends it.
  tcpClose(socket);
  if (reply.empty()) return LocationAnswer::Silent;
  return startsWithStatusLine(reply) ? answerOf(reply) : LocationAnswer::NotHttp;
}
