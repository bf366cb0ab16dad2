#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "backend_process.h"
#include "certificate.h"
#include "tcp_segments.h"
#include "tests/support/temp_folder.h"

namespace {

const std::string serversPath = "/api/servers?install_id=win-0123456789abcdef01234567";

// A guard against a stuck test run, not a measure of speed.
constexpr auto hangGuard = std::chrono::seconds(30);

// A keep-alive client of a backend that counts the connections it opens and
// keeps the socket of the last one.
struct CountingClient {
  CountingClient(const BackendProcess& backend, const std::string& cert) : client(backend.url()) {
    client.set_ca_cert_path(cert.c_str());
    client.set_keep_alive(true);
    client.set_socket_options([this](socket_t sock) {
      ++connections;
      this->sock = sock;
    });
  }

  httplib::Client client;
  int connections = 0;
  int sock = -1;
};

// A backend with the sample locations, over HTTP or HTTPS with a certificate of the test's own.
class Connections : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeCertificate(cert, key)); }

  bool start(BackendProcess& backend, bool https) {
    std::vector<std::string> args{"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"};
    if (https) args.insert(args.end(), {"--cert", cert, "--key", key});
    return backend.start(args);
  }

  TempFolder folder;
  std::string cert = folder.path("cert.pem");
  std::string key = folder.path("key.pem");
};

TEST_F(Connections, CarryAThousandRequestsEach) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "HTTP");
    BackendProcess backend;
    ASSERT_TRUE(start(backend, https)) << backend.errors();
    CountingClient caller(backend, cert);

    for (int request = 1; request <= 1000; ++request) {
      httplib::Result res = caller.client.Get(serversPath);
      ASSERT_TRUE(res) << "request " << request << ": " << httplib::to_string(res.error());
      ASSERT_EQ(res->status, 200) << "request " << request;
      ASSERT_EQ(caller.connections, 1) << "request " << request;
      if (request < 1000) ASSERT_EQ(res->get_header_value("Keep-Alive"), "timeout=75, max=1000") << "request " << request;
      else EXPECT_EQ(res->get_header_value("Connection"), "close");
    }
    httplib::Result next = caller.client.Get(serversPath);
    ASSERT_TRUE(next) << httplib::to_string(next.error());
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(caller.connections, 2);

    caller.client.stop();
    EXPECT_EQ(backend.stop(), 0) << backend.errors();
  }
}

// A reply written in pieces waits, piece after piece, for the caller to
// acknowledge the one before, which callers delay by tens of milliseconds:
// each reply must leave whole.
TEST_F(Connections, SendEachReplyInOneSegment) {
  struct Case {
    const char* name;
    bool https;
    std::string path;
  } cases[] = {
      {"the location directory over HTTP", false, serversPath},
      {"the location directory over HTTPS", true, serversPath},
      {"the exit address over HTTP", false, "/ip?format=json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendProcess backend;
    ASSERT_TRUE(start(backend, c.https)) << backend.errors();
    CountingClient caller(backend, cert);
    // The connection, and over HTTPS its handshake, are done with the first reply.
    ASSERT_TRUE(caller.client.Get(c.path));
    long before = dataSegmentsReceived(caller.sock);
    ASSERT_GT(before, 0);

    for (int request = 0; request < 50; ++request) {
      httplib::Result res = caller.client.Get(c.path);
      ASSERT_TRUE(res) << "request " << request << ": " << httplib::to_string(res.error());
      ASSERT_EQ(res->status, 200);
      ASSERT_FALSE(res->body.empty());
    }
    EXPECT_EQ(dataSegmentsReceived(caller.sock) - before, 50);
    EXPECT_EQ(caller.connections, 1);

    caller.client.stop();
    EXPECT_EQ(backend.stop(), 0) << backend.errors();
  }
}

// A socket from 127.0.0.5 connected to the backend at 127.0.0.2:port, or -1.
int connectFrom5(int port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.5", &local.sin_addr);
  sockaddr_in backend{};
  backend.sin_family = AF_INET;
  backend.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.2", &backend.sin_addr);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(sock, reinterpret_cast<sockaddr*>(&backend), sizeof backend) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// Waits until the backend at port takes no more connections; false if it still does at the hang guard.
bool refusesConnections(int port) {
  for (auto end = std::chrono::steady_clock::now() + hangGuard; std::chrono::steady_clock::now() < end;) {
    int sock = connectFrom5(port);
    if (sock < 0) return true;
    close(sock);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One whole reply read from sock, headers and the body their Content-Length
// announces, or what came before the connection ended.
std::string readReply(int sock) {
  std::string text;
  pollfd ready{sock, POLLIN, 0};
  char byte;
  for (;;) {
    size_t end = text.find("\r\n\r\n");
    size_t length = text.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos &&
        text.size() >= end + 4 + std::stoul(text.substr(length + 16)))
      return text;
    if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(hangGuard).count())) <= 0 ||
        recv(sock, &byte, 1, 0) != 1)
      return text;
    text += byte;
  }
}

// Everything sock receives until the other end closes it.
std::string readToEnd(int sock) {
  std::string text;
  pollfd ready{sock, POLLIN, 0};
  char buffer[4096];
  ssize_t n;
  while (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(hangGuard).count())) > 0 &&
         (n = recv(sock, buffer, sizeof buffer, 0)) > 0)
    text.append(buffer, n);
  return text;
}

TEST(BackendStop, AnswersARequestStillArrivingFirst) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"})) << backend.errors();
  // Two connections the backend has answered once: one sends the start of
  // its next request, the other nothing.
  const std::string head = "GET /ip?format=json HTTP/1.1\r\nHost: 127.0.0.2\r\n";
  int slow = connectFrom5(backend.port());
  int idle = connectFrom5(backend.port());
  ASSERT_GE(slow, 0);
  ASSERT_GE(idle, 0);
  for (int sock : {slow, idle}) {
    ASSERT_EQ(send(sock, (head + "\r\n").data(), head.size() + 2, MSG_NOSIGNAL), static_cast<ssize_t>(head.size() + 2));
    ASSERT_EQ(readReply(sock).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  ASSERT_EQ(send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));

  backend.signal(SIGTERM);
  ASSERT_TRUE(refusesConnections(backend.port()));
  ASSERT_EQ(send(slow, "\r\n", 2, MSG_NOSIGNAL), 2);

  std::string reply = readToEnd(slow);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), R"({"ip":"127.0.0.5"})") << reply;
  EXPECT_EQ(readToEnd(idle), "");
  EXPECT_EQ(backend.wait(), 0) << backend.errors();
  close(slow);
  close(idle);
}

}  // namespace
