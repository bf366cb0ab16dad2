#include "proxy/location_check.h"

#include <cctype>

#include "proxy/tcp.h"

namespace {

// Origin-form, so that a forward proxy answers it itself (an error status,
// as a rule) and opens no connection of its own; no body comes back.
constexpr std::string_view request = "HEAD / HTTP/1.0\r\n\r\n";

// "HTTP/1.1 200", with # for any digit: all the check reads.
constexpr std::string_view statusLineForm = "HTTP/#.# ###";

// Whether the text could be the start of a status line, as far as it goes.
bool mayStartStatusLine(std::string_view text) {
  for (size_t i = 0; i < text.size() && i < statusLineForm.size(); ++i) {
    bool fits = statusLineForm[i] == '#' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                         : text[i] == statusLineForm[i];
    if (!fits) return false;
  }
  return true;
}

}  // namespace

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
  if (tcpSend(socket, request, deadline)) {
    // The status line may come in pieces; one that goes wrong is not waited out.
    while (reply.size() < statusLineForm.size() && mayStartStatusLine(reply)) {
      std::optional<std::string> more = tcpReceive(socket, statusLineForm.size() - reply.size(), deadline);
      if (!more || more->empty()) break;
      reply += *more;
    }
  }
  tcpClose(socket);
  if (reply.empty()) return LocationAnswer::Silent;
  return startsWithStatusLine(reply) ? LocationAnswer::Http : LocationAnswer::NotHttp;
}
