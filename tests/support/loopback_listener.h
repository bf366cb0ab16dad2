#pragma once
// Listeners on loopback that answer a location check's tunnel request in each
// way a location's port can: a status line (whole or in pieces), silence,
// something else, a closed connection; and a port where nothing listens.
// For the check's tests on POSIX sockets and, under Wine, on Windows sockets.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

using namespace std::chrono_literals;

#ifdef _WIN32
using Socket = SOCKET;
inline void closeSocket(Socket socket) { closesocket(socket); }
constexpr int noSignal = 0;
#else
using Socket = int;
inline void closeSocket(Socket socket) { close(socket); }
constexpr int noSignal = MSG_NOSIGNAL;
#endif

// A TCP socket bound to address (host order) and the port given, 0 for any.
inline Socket boundSocket(uint32_t address, uint16_t port) {
  Socket socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  where.sin_port = htons(port);
  bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof where);
  return socket;
}

inline uint16_t portOf(Socket socket) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  getsockname(socket, reinterpret_cast<sockaddr*>(&where), &length);
  return ntohs(where.sin_port);
}

constexpr uint32_t firstLoopback = INADDR_LOOPBACK;  // 127.0.0.1
constexpr uint32_t secondLoopback = INADDR_LOOPBACK + 1;

// What a listener does once it has read the request.
struct Behaviour {
  std::vector<std::string> pieces;  // sent one after another, with a pause between
  bool holdOpen = false;            // then keeps the connection open until the check lets go
  std::chrono::milliseconds delay{0};  // before the first piece
};

// One listener on a loopback address that takes one connection and behaves so.
class Listener {
 public:
  explicit Listener(Behaviour behaviour, uint32_t address = firstLoopback, uint16_t port = 0) {
    socket_ = boundSocket(address, port);
    listen(socket_, 1);
    port_ = portOf(socket_);
    thread_ = std::thread([this, behaviour] { serve(behaviour); });
  }
  ~Listener() {
    thread_.join();
    closeSocket(socket_);
  }

  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }
  // What came after the request, up to the close.
  const std::string& afterwards() const { return afterwards_; }

 private:
  void serve(const Behaviour& behaviour) {
    Socket connection = accept(socket_, nullptr, nullptr);
    char buffer[256];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      int got = int(recv(connection, buffer, sizeof buffer, 0));
      if (got <= 0) break;
      request_.append(buffer, size_t(got));
    }
    std::this_thread::sleep_for(behaviour.delay);
    for (const std::string& piece : behaviour.pieces) {
      send(connection, piece.data(), int(piece.size()), noSignal);
      std::this_thread::sleep_for(20ms);
    }
    if (behaviour.holdOpen) {
      for (int got; (got = int(recv(connection, buffer, sizeof buffer, 0))) > 0;) afterwards_.append(buffer, size_t(got));
    }
    closeSocket(connection);
  }

  Socket socket_;
  uint16_t port_ = 0;
  std::string request_, afterwards_;
  std::thread thread_;
};

// A loopback port where nothing listens: one that was just let go.
inline uint16_t refusedPort() {
  Socket socket = boundSocket(firstLoopback, 0);
  uint16_t port = portOf(socket);
  closeSocket(socket);
  return port;
}

// Windows sockets are ready once per process; the POSIX ones always are.
inline void startSockets() {
#ifdef _WIN32
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

}  // namespace loopback
