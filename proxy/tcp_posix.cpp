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

// Waits until one of the sockets is ready or the deadline passes: how many are.
int waitFor(std::vector<pollfd>& sockets, Deadline deadline) {
  int result;
  // The time left is worked out afresh on each turn, so a signal that interrupts poll doesn't
  // start the whole wait again. At or past the deadline the timeout is 0, and poll still looks
  // once: a socket that is ready by then counts.
  do result = poll(sockets.data(), sockets.size(), msLeft(deadline));
  while (result < 0 && errno == EINTR);
  return result;
}

// True also when poll reports an error or a hang-up, which it does unasked; the send or receive
// that follows then meets the error itself.
bool waitFor(int socket, short events, Deadline deadline) {
  std::vector<pollfd> ready{{socket, events, 0}};
  return waitFor(ready, deadline) > 0;
}

// With flags 0 this may ask a name server and block. AI_NUMERICHOST only parses, so a name fails
// at once and comes back as an empty list, which is how tcpConnect tells the two apart.
TcpAddresses lookUp(const std::string& host, uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type, and
  // tcpConnect would try it several times.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  TcpAddresses addresses;
  for (addrinfo* address = found; address; address = address->ai_next) {
    // The bytes are copied because freeaddrinfo below frees the whole list, socket addresses
    // included.
    addresses.push_back({address->ai_family, std::string(reinterpret_cast<char*>(address->ai_addr), address->ai_addrlen)});
  }
  freeaddrinfo(found);
  return addresses;
}

}  // namespace

TcpAddresses lookUpAddresses(const std::string& host, uint16_t port) { return lookUp(host, port, 0); }

TcpAddresses lookUpLiteral(const std::string& host, uint16_t port) { return lookUp(host, port, AI_NUMERICHOST); }

TcpSocket tcpStartConnect(const TcpAddress& address) {
  int socket = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) return noTcpSocket;
  auto* to = reinterpret_cast<const sockaddr*>(address.bytes.data());
  // On a non-blocking socket EINPROGRESS means the set-up goes on by itself; tcpWaitForConnect
  // learns how it ends.
  if (::connect(socket, to, socklen_t(address.bytes.size())) == 0 || errno == EINPROGRESS) return socket;
  close(socket);
  return noTcpSocket;
}

std::optional<TcpSettled> tcpWaitForConnect(const std::vector<TcpSocket>& sockets, Deadline until) {
  std::vector<pollfd> ready;
  for (TcpSocket socket : sockets) ready.push_back({int(socket), POLLOUT, 0});
  if (waitFor(ready, until) <= 0) return std::nullopt;
  for (size_t i = 0; i < ready.size(); ++i) {
    if (!ready[i].revents) continue;
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connection makes the socket ready just as a made one does. SO_ERROR tells them
    // apart: 0 when connected, otherwise the reason it failed.
    bool connected = getsockopt(ready[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    return TcpSettled{i, connected};
  }
  return std::nullopt;
}

bool tcpSend(TcpSocket socket, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (!waitFor(int(socket), POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL makes a connection closed by the other side an error here; without it SIGPIPE
    // would by default end the process. The call may take only part: of 10 bytes with 4 taken, 6
    // stay for the next turn.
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
    // 0 bytes means the other side has closed, and gives the empty string, apart from the nullopt
    // of an error or the deadline.
    if (received >= 0) return data.substr(0, size_t(received));
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
  }
}

void tcpClose(TcpSocket socket) {
  if (socket != noTcpSocket) close(int(socket));
}
