/*
 * Talks to the backend over bare TCP sockets, so that a test decides which bytes go out and when.
 * connectFrom() gives a socket the caller must close, sendAll() writes to it, and readReply() or
 * readToEnd() collects the answer, with the hang guard limiting each wait for data. memoryKb()
 * uses no socket and reads the kernel's figures for a process.
 */
#include "raw_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

const int hangGuardMs = static_cast<int>(std::chrono::milliseconds(hangGuard).count());

}  // namespace

int connectFrom(const char* from, int port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in backend{};
  backend.sin_family = AF_INET;
  backend.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.2", &backend.sin_addr);
  // Binding before connecting fixes the caller's address; the local port stays 0, so the system
  // picks a free one.
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(sock, reinterpret_cast<sockaddr*>(&backend), sizeof backend) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

bool sendAll(int sock, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // test.
    ssize_t n = send(sock, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string readReply(int sock) {
  std::string text;
  pollfd ready{sock, POLLIN, 0};
  char byte;
  for (;;) {
    size_t end = text.find("\r\n\r\n");
    size_t length = text.find("Content-Length: ");
    // With the blank line found at 100 and a Content-Length of 18, the reply is whole at 100 + 4 +
    // 18 = 122 bytes.
    if (end != std::string::npos && length != std::string::npos &&
        text.size() >= end + 4 + std::stoul(text.substr(length + 16)))
      return text;
    // Taking one byte at a time leaves the start of a following reply in the socket for the next
    // call.
    if (poll(&ready, 1, hangGuardMs) <= 0 || recv(sock, &byte, 1, 0) != 1) return text;
    text += byte;
  }
}

std::string readToEnd(int sock) {
  std::string text;
  pollfd ready{sock, POLLIN, 0};
  char buffer[4096];
  ssize_t n;
  while (poll(&ready, 1, hangGuardMs) > 0 && (n = recv(sock, buffer, sizeof buffer, 0)) > 0) text.append(buffer, n);
  return text;
}

bool refusesConnections(int port) {
  for (auto end = std::chrono::steady_clock::now() + hangGuard; std::chrono::steady_clock::now() < end;) {
    int sock = connectFrom("127.0.0.5", port);
    if (sock < 0) return true;
    close(sock);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

long memoryKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long kb = -1;
  while (status >> name) {
    if (name == field + ":") {
      status >> kb;
      return kb;
    }
    // Drops the rest of the line, so that name is the first word of a line each time round.
    status.ignore(1 << 20, '\n');
  }
  return -1;
}
