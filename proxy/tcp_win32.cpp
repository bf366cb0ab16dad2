// TCP on Windows sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "proxy/tcp.h"
#include "win32/utf16.h"

namespace {

// Windows sockets are ready once per process; a failed start leaves every connect failing.
bool socketsReady() {
  static bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

timeval timeLeft(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  long long micro = left.count() > 0 ? left.count() : 0;
  return {long(micro / 1000000), long(micro % 1000000)};
}

// Waits until the socket can be written (or has failed to connect), or can be
// read, or the deadline passes.
bool waitFor(SOCKET socket, bool toWrite, Deadline deadline) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval left = timeLeft(deadline);
  int result = select(0, toWrite ? nullptr : &ready, toWrite ? &ready : nullptr, &failed, &left);
  return result > 0 && !FD_ISSET(socket, &failed);
}

SOCKET connectTo(const ADDRINFOW& address, Deadline deadline) {
  SOCKET socket = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (socket == INVALID_SOCKET) return socket;
  u_long nonBlocking = 1;
  ioctlsocket(socket, FIONBIO, &nonBlocking);
  int error = 0;
  int length = sizeof error;
  bool connected = ::connect(socket, address.ai_addr, int(address.ai_addrlen)) == 0 ||
                   (WSAGetLastError() == WSAEWOULDBLOCK && waitFor(socket, true, deadline) &&
                    getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
                    error == 0);
  if (!connected) closesocket(socket);
  return connected ? socket : INVALID_SOCKET;
}

}  // namespace

TcpSocket tcpConnect(const std::string& host, uint16_t port, Deadline deadline) {
  if (!socketsReady()) return noTcpSocket;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* addresses = nullptr;
  if (GetAddrInfoW(toWide(host).c_str(), std::to_wstring(port).c_str(), &hints, &addresses) != 0) return noTcpSocket;
  SOCKET socket = INVALID_SOCKET;
  for (ADDRINFOW* address = addresses; address && socket == INVALID_SOCKET; address = address->ai_next) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    socket = connectTo(*address, deadline);
  }
  FreeAddrInfoW(addresses);
  return socket == INVALID_SOCKET ? noTcpSocket : TcpSocket(socket);
}

bool tcpSend(TcpSocket socket, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (!waitFor(SOCKET(socket), true, deadline)) return false;
    int sent = ::send(SOCKET(socket), data.data(), int(data.size()), 0);
    if (sent == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (sent > 0) data.remove_prefix(size_t(sent));
  }
  return true;
}

std::optional<std::string> tcpReceive(TcpSocket socket, size_t most, Deadline deadline) {
  std::string data(most, '\0');
  for (;;) {
    if (!waitFor(SOCKET(socket), false, deadline)) return std::nullopt;
    int received = ::recv(SOCKET(socket), data.data(), int(most), 0);
    if (received >= 0) return data.substr(0, size_t(received));
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
  }
}

void tcpClose(TcpSocket socket) {
  if (socket != noTcpSocket) closesocket(SOCKET(socket));
}
