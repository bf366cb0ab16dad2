#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "raw_caller.h"

namespace {

using namespace std::string_literals;

// A request after the one a case sends, in the same write: answered only
// when the one before was taken as a whole request of its own.
const std::string after = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: close\r\n\r\n";

// How many replies text holds.
size_t replies(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++count;
  return count;
}

// text count times over.
std::string repeated(const std::string& text, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += text;
  return all;
}

// A backend serving the sample locations on its default address.
class Requests : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"})) << backend.errors();
  }
  void TearDown() override { EXPECT_EQ(backend.stop(), 0) << backend.errors(); }

  // Sends request and then the one after it, and returns all the backend
  // sent back before it closed the connection.
  std::string exchange(const std::string& request) {
    int sock = connectFrom("127.0.0.5", backend.port());
    if (sock < 0) return "no connection";
    std::string text = sendAll(sock, request + after) ? readToEnd(sock) : "not sent";
    close(sock);
    return text;
  }

  BackendProcess backend;
};

// Requests whose length or host could be read two ways, so a proxy in front
// and the backend behind could each see different requests in the same
// bytes, are refused, and the connection closed without reading on.
TEST_F(Requests, RefusesFramingThatCouldBeReadTwoWays) {
  const std::string get = "GET /ip?format=json HTTP/1.1\r\nHost: 127.0.0.2\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // the status line's start
  } cases[] = {
      {"two different lengths", "POST /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n", "400"},
      {"the same length twice", get + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", "400"},
      {"a list of the same length", get + "Content-Length: 3, 3\r\n\r\nabc", "400"},
      {"a length with a sign", get + "Content-Length: +3\r\n\r\nabc", "400"},
      {"a negative length", get + "Content-Length: -1\r\n\r\n", "400"},
      {"a length in hexadecimal", get + "Content-Length: 0x3\r\n\r\nabc", "400"},
      {"a coding beside a length", get + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "400"},
      {"a coding other than chunked", get + "Transfer-Encoding: gzip\r\n\r\n", "400"},
      {"chunked twice", get + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "400"},
      {"two coding fields", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"a coding in HTTP/1.0", "GET /ip HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"white space before a field's colon", get + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "400"},
      {"a field folded onto the line before", get + "X-Note: a\r\n chunked\r\n\r\n", "400"},
      {"a bare CR inside a field", get + "X-Note: a\rTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"a field without a colon", get + "Transfer-Encoding chunked\r\n\r\n", "400"},
      {"HTTP/1.1 without Host", "GET /ip HTTP/1.1\r\n\r\n", "400"},
      {"two Host fields", get + "Host: 127.0.0.3\r\n\r\n", "400"},
      {"a request line that isn't one", "GET /ip\r\nHost: 127.0.0.2\r\n\r\n", "400"},
      {"HTTP/2.0 in an HTTP/1 request", "GET /ip HTTP/2.0\r\nHost: 127.0.0.2\r\n\r\n", "505"},
      // A NUL or another control character is no part of a name: the field
      // is neither a length, nor a coding, nor a second Host.
      {"a NUL at the end of Content-Length's name",
       get + "Content-Length\0: "s + std::to_string(after.size()) + "\r\n\r\n", "400"},
      {"a NUL at the end of Transfer-Encoding's name", get + "Transfer-Encoding\0: chunked\r\n\r\n"s +
       "0\r\n\r\n", "400"},
      {"a NUL at the end of a second Host's name", get + "Host\0: b\r\n\r\n"s, "400"},
      {"a NUL inside a name", get + "X-N\0te: a\r\n\r\n"s, "400"},
      {"another control character in a name", get + "X-Note\x01: a\r\n\r\n", "400"},
      {"a NUL in the method", "GE\0T /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"s, "400"},
      {"a tab in the method", "GE\tT /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", "400"},
      {"a NUL in the target", "GET /i\0p HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"s, "400"},
      {"a NUL in a value", get + "X-Note: a\0b\r\n\r\n"s, "400"},
      // Host names one host, as a URI's authority does.
      {"white space inside Host", "GET /ip HTTP/1.1\r\nHost: a b\r\n\r\n", "400"},
      {"a slash inside Host", "GET /ip HTTP/1.1\r\nHost: a/b\r\n\r\n", "400"},
      {"a user inside Host", "GET /ip HTTP/1.1\r\nHost: user@a\r\n\r\n", "400"},
      {"a port that isn't a number", "GET /ip HTTP/1.1\r\nHost: a:http\r\n\r\n", "400"},
      {"an IP literal without its bracket", "GET /ip HTTP/1.1\r\nHost: [::1\r\n\r\n", "400"},
      {"an escape cut short", "GET /ip HTTP/1.1\r\nHost: a%2\r\n\r\n", "400"},
      {"an absolute target without a host", "GET http:///ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", "400"},
      {"an absolute target naming a user", "GET http://u@127.0.0.2/ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", "400"},
      {"an absolute target of another scheme", "GET ftp://127.0.0.2/ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", "400"},
      {"an absolute target with a bad host", "GET http://a%/ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", "400"},
      {"an absolute target in HTTP/1.1 without Host", "GET http://127.0.0.2/ip HTTP/1.1\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = exchange(c.request);
    EXPECT_EQ(text.rfind("HTTP/1.1 " + std::string(c.status) + " ", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string::npos) << text;
    EXPECT_EQ(replies(text), 1u) << text;
  }
}

// Methods HTTP defines that no path takes are refused with the ones that are
// taken, others as unknown; neither ends the connection, whose next request
// is answered.
TEST_F(Requests, RefusesOtherMethods) {
  struct Case {
    const char* method;
    const char* status;  // the status line
  } cases[] = {
      {"POST", "405 Method Not Allowed"},   {"PUT", "405 Method Not Allowed"},
      {"DELETE", "405 Method Not Allowed"}, {"PATCH", "405 Method Not Allowed"},
      {"TRACE", "405 Method Not Allowed"},  {"CONNECT", "405 Method Not Allowed"},
      {"BREW", "501 Not Implemented"},      {"get", "501 Not Implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string text = exchange(std::string(c.method) + " /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n");
    EXPECT_EQ(text.rfind("HTTP/1.1 " + std::string(c.status) + "\r\n", 0), 0u) << text;
    std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\r\nAllow: GET, HEAD, OPTIONS\r\n") != std::string::npos, c.status[0] == '4') << head;
    EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << head;
    EXPECT_EQ(replies(text), 2u) << text;
  }
}

// A body is refused before it is read: no route takes one. A request hidden
// in a body is never answered as one.
TEST_F(Requests, RefusesBodies) {
  const std::string hidden = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"a GET whose body is a request", "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n" + length + hidden},
      {"a HEAD whose body is a request", "HEAD /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n" + length + hidden},
      {"an OPTIONS whose body is a request", "OPTIONS /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n" + length + hidden},
      {"a POST with a body", "POST /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 2\r\n\r\n{}"},
      {"a chunked body", "POST /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"a chunked body in another letter case", "POST /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
      {"a body waited for with 100-continue",
       "POST /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nExpect: 100-continue\r\nContent-Length: 9999999\r\n\r\n"},
      {"a length past any number", "POST /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = exchange(c.request);
    EXPECT_EQ(text.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << text;
    EXPECT_EQ(replies(text), 1u) << text;
    EXPECT_EQ(text.find("\"status\""), std::string::npos) << text;
  }
}

// What a request may hold and still be answered, at the edges of the rules and the limits.
TEST_F(Requests, AnswersRequestsWithinTheRules) {
  std::string hundredFields;
  for (int i = 0; i < 99; ++i) hundredFields += "X-Field-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"a length of nothing", "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 without Host", "GET /ip HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"a later HTTP/1 version", "GET /ip HTTP/1.2\r\nHost: 127.0.0.2\r\n\r\n"},
      {"lines ended by LF alone", "GET /ip HTTP/1.1\nHost: 127.0.0.2\n\n"},
      {"an empty line before the request", "\r\nGET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"},
      {"two empty lines before the request", "\r\n\r\nGET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"},
      {"empty lines of LF alone before the request", "\n\n\nGET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"},
      {"a thousand empty lines before the request", repeated("\r\n", 1000) + "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"},
      {"an absolute target", "GET http://a/ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"},
      {"an absolute target with a port and a query, in capitals",
       "GET HTTP://127.0.0.2:8787/ip?format=json HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"},
      {"an absolute target over HTTPS", "GET https://[::1]:443/healthz HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"},
      {"Host with a port", "GET /ip HTTP/1.1\r\nHost: 127.0.0.2:8787\r\n\r\n"},
      {"Host as an IPv6 literal", "GET /ip HTTP/1.1\r\nHost: [::1]\r\n\r\n"},
      {"Host with escapes and sub-delimiters", "GET /ip HTTP/1.1\r\nHost: a%2Db!$&'()*+,;=~_.c\r\n\r\n"},
      {"an empty Host, for a target without a host", "GET /ip HTTP/1.1\r\nHost: \r\n\r\n"},
      {"field names in any letter case", "GET /ip HTTP/1.1\r\nhOST: 127.0.0.2\r\ncontent-length: 0\r\n\r\n"},
      {"a hundred fields, 20 kB of them", "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n" + hundredFields + "\r\n"},
      {"a field line of 8 kB", "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nX-Long: " + std::string(8 * 1024 - 8, 'v') + "\r\n\r\n"},
      {"a request line of 8 kB", "GET /ip?q=" + std::string(8 * 1024 - 19, 'q') + " HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = exchange(c.request);
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_EQ(replies(text), 2u) << text;
  }
}

TEST_F(Requests, RefusesHeadersOverTheLimits) {
  auto fields = [](int count, size_t size) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return text;
  };
  const std::string get = "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"a hundred and one fields", get + fields(100, 1) + "\r\n", "431"},
      {"more than 32 kB of fields", get + fields(40, 1000) + "\r\n", "431"},
      {"a field line over 8 kB", get + "X-Long: " + std::string(8 * 1024, 'v') + "\r\n\r\n", "431"},
      {"a request line over 8 kB", "GET /ip?q=" + std::string(8 * 1024, 'q') + " HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", "414"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = exchange(c.request);
    EXPECT_EQ(text.rfind("HTTP/1.1 " + std::string(c.status) + " ", 0), 0u) << text;
    EXPECT_EQ(replies(text), 1u) << text;
  }
}

// Callers that send without end, a body or a header, all at once: each is
// refused early, and what they send is read and dropped, never kept.
TEST(BackendUnderFloods, RefusesWithoutKeepingWhatComes) {
  // The backend's memory may grow by this much in all: a small fraction of
  // what the callers send, which would stay taken if it were kept.
  constexpr long ceilingKb = 16 * 1024;
  constexpr size_t floodBytes = 48 * 1024 * 1024;
  constexpr int callers = 4;
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
  std::string fields;
  while (fields.size() < 64 * 1024) fields += "X-Filler: " + std::string(85, 'f') + "\r\n";  // 97-byte lines
  struct Case {
    const char* name;
    std::string head;   // sent first
    std::string flood;  // then sent again and again
    const char* status;
  } cases[] = {
      {"a 2 GB body to POST /ip", "POST /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 2147483648\r\n\r\n",
       std::string(64 * 1024, 'b'), "413"},
      {"a chunked body that goes on", "POST /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       "413"},
      {"header fields that go on", "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n", fields, "431"},
      {"a field line that goes on", "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nX-Long: ", std::string(64 * 1024, 'v'), "431"},
      {"a request target that goes on", "GET /ip?q=", std::string(64 * 1024, 'q'), "414"},
  };
  BackendProcess backend;
  ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"})) << backend.errors();
  long before = memoryKb(backend.pid(), "VmRSS");
  ASSERT_GT(before, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> socks;
    std::vector<std::thread> senders;
    for (int i = 0; i < callers; ++i) {
      int sock = connectFrom("127.0.0.5", backend.port());
      ASSERT_GE(sock, 0);
      socks.push_back(sock);
      senders.emplace_back([&c, sock] {
        if (!sendAll(sock, c.head)) return;
        for (size_t sent = 0; sent < floodBytes && sendAll(sock, c.flood);) sent += c.flood.size();
        shutdown(sock, SHUT_WR);
      });
    }
    for (int sock : socks) {
      std::string text = readToEnd(sock);
      EXPECT_EQ(text.rfind("HTTP/1.1 " + std::string(c.status) + " ", 0), 0u) << text.substr(0, 200);
      EXPECT_EQ(replies(text), 1u) << text.substr(0, 200);
    }
    for (std::thread& sender : senders) sender.join();
    for (int sock : socks) close(sock);
  }
  long peak = memoryKb(backend.pid(), "VmHWM");
  EXPECT_LT(peak - before, ceilingKb) << "from " << before << " kB to a peak of " << peak << " kB";

  // The backend still answers, and nothing of the floods was written anywhere.
  int sock = connectFrom("127.0.0.5", backend.port());
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(sendAll(sock, after));
  EXPECT_EQ(readToEnd(sock).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  close(sock);
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
  EXPECT_EQ(backend.errors(), "");
}

}  // namespace
