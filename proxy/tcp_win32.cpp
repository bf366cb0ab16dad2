// TCP on Windows sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "proxy/tcp.h"
#include "win32/utf16.h"

namespace {

// Windows sockets are ready once per process; a failed start leaves every lookup failing.
bool socketsReady() {
  // A static local is initialised once even when several threads arrive together, as lookups on
  // their own threads may. The outcome is kept, so a failed start isn't tried again.
  static bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

timeval timeLeft(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // 2,500,000 microseconds left become 2 s and 500,000 µs. A deadline already past gives zero,
  // with which select looks once and returns without waiting.
  long long micro = left.count() > 0 ? left.count() : 0;
  return {long(micro / 1000000), long(micro % 1000000)};
}

// Waits until one of the sockets can be written (or, while it connects, has
// failed to), or can be read, or the deadline passes; false at the deadline
// or on an error. Then `ready` holds those that can, `failed` those that failed.
bool waitFor(const std::vector<TcpSocket>& sockets, bool toWrite, fd_set& ready, fd_set& failed, Deadline deadline) {
  // select overwrites both sets with its answer, so they are filled anew for each wait.
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  for (TcpSocket socket : sockets) {
    FD_SET(SOCKET(socket), &ready);
    FD_SET(SOCKET(socket), &failed);
  }
  timeval left = timeLeft(deadline);
  // Windows ignores the first argument. It reports a failed connection set-up in the third set,
  // not among the writable ones, so without `failed` a refused address would look like one still
  // connecting until the deadline.
  return select(0, toWrite ? nullptr : &ready, toWrite ? &ready : nullptr, &failed, &left) > 0;
}

bool waitFor(TcpSocket socket, bool toWrite, Deadline deadline) {
  fd_set ready, failed;
  return waitFor({socket}, toWrite, ready, failed, deadline) && !FD_ISSET(SOCKET(socket), &failed);
}

TcpAddresses lookUp(const std::string& host, uint16_t port, int flags) {
  if (!socketsReady()) return {};
  ADDRINFOW hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  if (GetAddrInfoW(toWide(host).c_str(), std::to_wstring(port).c_str(), &hints, &found) != 0) return {};
  TcpAddresses addresses;
  for (ADDRINFOW* address = found; address; address = address->ai_next) {
    // Copied out, since FreeAddrInfoW frees the socket addresses along with the list.
    addresses.push_back({address->ai_family, std::string(reinterpret_cast<char*>(address->ai_addr), address->ai_addrlen)});
  }
  FreeAddrInfoW(found);
  return addresses;
}

}  // namespace

TcpAddresses lookUpAddresses(const std::string& host, uint16_t port) { return lookUp(host, port, 0); }

TcpAddresses lookUpLiteral(const std::string& host, uint16_t port) { return lookUp(host, port, AI_NUMERICHOST); }

TcpSocket tcpStartConnect(const TcpAddress& address) {
  // The address need not come from lookUp above, so the start of Windows sockets is made sure of
  // here too.
  if (!socketsReady()) return noTcpSocket;
  SOCKET socket = ::socket(address.family, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return noTcpSocket;
  u_long nonBlocking = 1;
  // This has to come before connect, which would otherwise block until the set-up ends, past any
  // deadline and holding up the other addresses.
  ioctlsocket(socket, FIONBIO, &nonBlocking);
  auto* to = reinterpret_cast<const sockaddr*>(address.bytes.data());
  // WSAEWOULDBLOCK is what Windows answers for a set-up under way, where POSIX says EINPROGRESS.
  if (::connect(socket, to, int(address.bytes.size())) == 0 || WSAGetLastError() == WSAEWOULDBLOCK) {
    return TcpSocket(socket);
  }
  closesocket(socket);
  return noTcpSocket;
}

std::optional<TcpSettled> tcpWaitForConnect(const std::vector<TcpSocket>& sockets, Deadline until) {
  fd_set ready, failed;
  if (!waitFor(sockets, true, ready, failed, until)) return std::nullopt;
  for (size_t i = 0; i < sockets.size(); ++i) {
    // Failure is looked at first, so a socket in both sets counts as failed. One socket is
    // reported per call; others that have settled are found by the next call, once the caller has
    // taken this one out of its list.
    if (FD_ISSET(SOCKET(sockets[i]), &failed)) return TcpSettled{i, false};
    if (FD_ISSET(SOCKET(sockets[i]), &ready)) return TcpSettled{i, true};
  }
  return std::nullopt;
}

bool tcpSend(TcpSocket socket, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (!waitFor(socket, true, deadline)) return false;
    int sent = ::send(SOCKET(socket), data.data(), int(data.size()), 0);
    // Ready a moment ago doesn't promise room now: on WSAEWOULDBLOCK nothing was taken, and the
    // loop waits again with the same data and the same deadline.
    if (sent == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (sent > 0) data.remove_prefix(size_t(sent));
  }
  return true;
}

std::optional<std::string> tcpReceive(TcpSocket socket, size_t most, Deadline deadline) {
  std::string data(most, '\0');
  for (;;) {
    if (!waitFor(socket, false, deadline)) return std::nullopt;
    int received = ::recv(SOCKET(socket), data.data(), int(most), 0);
    // 0 is the other side's close and yields an empty string; SOCKET_ERROR is negative and falls
    // through to the error check.
    if (received >= 0) return data.substr(0, size_t(received));
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
  }
}

void tcpClose(TcpSocket socket) {
  if (socket != noTcpSocket) closesocket(SOCKET(socket));
}
