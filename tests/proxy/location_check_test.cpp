// The location check against listeners on loopback that answer in each way a
// location's port can: an HTTP status line (whole or in pieces), silence,
// something else, a closed connection, or no listener at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy/location_check.h"

namespace {

using namespace std::chrono_literals;

// What a listener does once it has read the request.
struct Behaviour {
  std::vector<std::string> pieces;  // sent one after another, with a pause between
  bool holdOpen = false;            // then keeps the connection open until the check lets go
};

// One listener on 127.0.0.1 that takes one connection and behaves so.
class Listener {
 public:
  explicit Listener(Behaviour behaviour) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(socket_, 1);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, behaviour] { serve(behaviour); });
  }
  ~Listener() {
    thread_.join();
    close(socket_);
  }

  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  void serve(const Behaviour& behaviour) {
    int connection = accept(socket_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[256];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request_.append(buffer, size_t(got));
    }
    for (const std::string& piece : behaviour.pieces) {
      send(connection, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
    if (behaviour.holdOpen) {
      while (recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
    }
    close(connection);
  }

  int socket_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// A loopback port where nothing listens: one that was just let go.
uint16_t refusedPort() {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  close(socket);
  return ntohs(address.sin_port);
}

TEST(LocationCheck, KnowsAnHttpAnswerFromEveryOtherOne) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    LocationAnswer answer;
  } cases[] = {
      {"a proxy's refusal", {{"HTTP/1.0 400 Bad Request\r\nServer: p\r\n\r\n"}}, LocationAnswer::Http},
      {"a success", {{"HTTP/1.1 200 OK\r\n\r\n"}}, LocationAnswer::Http},
      {"the status line in pieces", {{"HT", "TP/1.1 4", "07 Proxy Authentication Required\r\n"}}, LocationAnswer::Http},
      {"a status line that stays open", {{"HTTP/1.1 200 OK\r\n"}, true}, LocationAnswer::Http},
      {"another protocol's greeting", {{"SSH-2.0-OpenSSH_9.2\r\n"}, true}, LocationAnswer::NotHttp},
      {"text that starts like HTTP", {{"HTTP/x.1 200 OK\r\n"}}, LocationAnswer::NotHttp},
      {"a status without digits", {{"HTTP/1.1 OK\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"a short line, then closed", {{"HTTP/1.1\r\n"}}, LocationAnswer::NotHttp},
      {"closed without a word", {{}}, LocationAnswer::Silent},
      {"open without a word", {{}, true}, LocationAnswer::Silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener(c.behaviour);
    EXPECT_EQ(checkLocation("127.0.0.1", listener.port(), 500ms), c.answer);
  }
}

TEST(LocationCheck, SendsOneOriginFormRequestWithoutABody) {
  std::string request;
  {
    Listener listener({{"HTTP/1.0 400 Bad Request\r\n\r\n"}});
    ASSERT_EQ(checkLocation("127.0.0.1", listener.port()), LocationAnswer::Http);
    request = listener.request();
  }
  EXPECT_EQ(request, "HEAD / HTTP/1.0\r\n\r\n");
}

TEST(LocationCheck, APortWhereNothingListensTakesNoConnection) {
  EXPECT_EQ(checkLocation("127.0.0.1", refusedPort()), LocationAnswer::NoConnection);
}

TEST(LocationCheck, ASilentLocationIsGivenUpAtTheTimeAllowed) {
  Listener listener({{}, true});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(checkLocation("127.0.0.1", listener.port(), 300ms), LocationAnswer::Silent);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s) << "the check went on past its time";
}

TEST(StatusLine, HasTheFormOfHttpsFirstLine) {
  struct Case {
    const char* text;
    bool statusLine;
  } cases[] = {
      {"HTTP/1.1 200", true}, {"HTTP/1.0 400 Bad Request", true}, {"HTTP/2.0 503 x", true},
      {"HTTP/1.1 20", false}, {"http/1.1 200", false},            {"HTTP/11 200 ", false},
      {"HTTP/1.1  200", false}, {"", false},                      {"ICY 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(startsWithStatusLine(c.text), c.statusLine);
  }
}

}  // namespace
