#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "certificate.h"
#include "raw_caller.h"
#include "tcp_segments.h"
#include "tests/support/temp_folder.h"

namespace {

const std::string serversPath = "/api/servers?install_id=win-0123456789abcdef01234567";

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

TEST(BackendStop, AnswersARequestStillArrivingFirst) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"})) << backend.errors();
  // Two connections the backend has answered once: one sends the start of
  // its next request, the other nothing.
  const std::string head = "GET /ip?format=json HTTP/1.1\r\nHost: 127.0.0.2\r\n";
  int slow = connectFrom("127.0.0.5", backend.port());
  int idle = connectFrom("127.0.0.5", backend.port());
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

// Callers that keep sending requests while the backend stops get a whole
// reply to every request they sent, the connections waiting to be accepted
// included, until it refuses their connections; it ends within its stop time.
TEST(BackendStop, AnswersEveryRequestItReceived) {
  constexpr auto stopBound = std::chrono::seconds(15);
  struct Case {
    const char* name;
    bool keepAlive;
  } cases[] = {
      {"32 callers on kept connections", true},
      {"32 callers with a new connection for each request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendProcess backend;
    ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"})) << backend.errors();
    const std::string request = std::string("GET /ip?format=json HTTP/1.1\r\nHost: 127.0.0.2\r\n") +
                                (c.keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    std::atomic<int> answered{0}, lost{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 32; ++i)
      callers.emplace_back([&] {
        for (int sock = -1;;) {
          if (sock < 0 && (sock = connectFrom("127.0.0.5", backend.port())) < 0) return;  // refused: stopped
          std::string reply = sendAll(sock, request) ? readReply(sock) : "";
          bool whole = reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply.ends_with(R"({"ip":"127.0.0.5"})");
          ++(whole ? answered : lost);
          if (!whole || reply.find("\r\nConnection: close\r\n") != std::string::npos) {
            close(sock);
            sock = -1;
          }
          if (!whole) return;
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = std::chrono::steady_clock::now();
    backend.signal(SIGTERM);
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(backend.wait(), 0) << backend.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, stopBound);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(answered, 0);
  }
}

}  // namespace
