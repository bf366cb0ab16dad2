// Times the location check against a loopback listener that opens tunnels as
// a proxy does, side by side with a floor: one blocking connection set-up, the
// same CONNECT and the status line read back, with nothing around them. What
// the check costs is what it adds to a connect, before the switch itself
// (proxy_cycle_benchmark). Not a test: run it by hand and read the figures.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "proxy/location_check.h"

namespace {

constexpr char statusLine[] = "HTTP/1.0 200 Connection established\r\n\r\n";

// Answers every connection's tunnel request with a status line, then closes it.
class Listener {
 public:
  Listener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(socket_, SOMAXCONN);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET connection = accept(socket_, nullptr, nullptr);
        if (connection == INVALID_SOCKET) return;
        char request[256];
        recv(connection, request, sizeof request, 0);
        send(connection, statusLine, int(sizeof statusLine - 1), 0);
        closesocket(connection);
      }
    });
  }
  ~Listener() {
    closesocket(socket_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The least a check can do: connect, ask for the tunnel, read the status line, close.
bool floorCheck(uint16_t port) {
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  char reply[12];
  std::string_view request = tunnelRequest();
  bool answered = connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  send(socket, request.data(), int(request.size()), 0) == int(request.size()) &&
                  recv(socket, reply, sizeof reply, MSG_WAITALL) == int(sizeof reply);
  closesocket(socket);
  return answered;
}

template <class Check>
double timeChecks(Check check, int checks) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < checks; ++i) check();
  QueryPerformanceCounter(&end);
  return double(end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart / checks;
}

}  // namespace

int main() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  Listener listener;
  uint16_t port = listener.port();
  if (checkLocation("127.0.0.1", port) != LocationAnswer::Forwards || !floorCheck(port)) {
    std::printf("the listener did not answer\n");
    return 1;
  }
  // Rounds of each in turn, so that a busy moment of the machine weighs on both.
  constexpr int rounds = 9, checks = 50;
  double ours = 1e9, least = 1e9;
  for (int round = 0; round < rounds; ++round) {
    ours = std::min(ours, timeChecks([&] { checkLocation("127.0.0.1", port); }, checks));
    least = std::min(least, timeChecks([&] { floorCheck(port); }, checks));
  }
  std::printf("per check on loopback, best of %d rounds of %d: location check %.3f ms, floor %.3f ms, ratio %.2f\n",
              rounds, checks, ours, least, ours / least);
}
