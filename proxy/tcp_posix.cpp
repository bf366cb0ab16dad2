// TCP on POSIX sockets, for the check's tests in the native build.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "proxy/tcp.h"

namespace {

// Milliseconds left until the deadline, rounded up so a wait doesn't end short of it; never below 0.
int msLeft(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Waits until the socket is ready for `events` or the deadline passes.
bool waitFor(int socket, short events, Deadline deadline) {
  pollfd ready{socket, events, 0};
  int result;
  do result = poll(&ready, 1, msLeft(deadline));
  while (result < 0 && errno == EINTR);
  return result > 0;
}

int connectTo(const addrinfo& address, Deadline deadline) {
  int socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (socket < 0) return -1;
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  int error = 0;
  socklen_t length = sizeof error;
  bool connected = ::connect(socket, address.ai_addr, address.ai_addrlen) == 0 ||
                   (errno == EINPROGRESS && waitFor(socket, POLLOUT, deadline) &&
                    getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
  if (!connected) close(socket);
  return connected ? socket : -1;
}

}  // namespace

TcpSocket tcpConnect(const std::string& host, uint16_t port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) return noTcpSocket;
  int socket = -1;
  for (addrinfo* address = addresses; address && socket < 0 && msLeft(deadline) > 0; address = address->ai_next) {
    socket = connectTo(*address, deadline);
  }
  freeaddrinfo(addresses);
  return socket < 0 ? noTcpSocket : socket;
}

bool tcpSend(TcpSocket socket, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (!waitFor(int(socket), POLLOUT, deadline)) return false;
    ssize_t sent = ::send(int(socket), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (sent > 0) data.remove_prefix(size_t(sent));
  }
  return true;
}

std::optional<std::string> tcpReceive(TcpSocket socket, size_t most, Deadline deadline) {
  std::string data(most, '\0');
  for (;;) {
    if (!waitFor(int(socket), POLLIN, deadline)) return std::nullopt;
    ssize_t received = ::recv(int(socket), data.data(), most, 0);
    if (received >= 0) return data.substr(0, size_t(received));
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
  }
}

void tcpClose(TcpSocket socket) {
  if (socket != noTcpSocket) close(int(socket));
}
