#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "backend_process.h"
#include "certificate.h"
#include "raw_caller.h"
#include "slow_callers.h"
#include "tests/support/temp_folder.h"

namespace {

// How long a caller may wait for its answer while the slow callers hold
// their connections: far longer than an answer takes on loopback, far
// shorter than the slow callers keep at it.
constexpr std::chrono::seconds answerBound(5);

// How much the backend's memory may grow while the callers wait: less than
// a buffer of the whole header limit (32 KB) kept for each of a thousand.
constexpr long memoryCeilingKb = 28 * 1024;

// Lets this test, and the backend it starts, hold more connections open
// than the usual soft limit of 1,024 descriptors leaves room for.
void allowDescriptors(rlim_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= count) return;
  limit.rlim_cur = std::min(count, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Starts backend with args and a soft limit of count descriptors (0: this
// test's own), which it takes from this process.
bool startWithDescriptors(BackendProcess& backend, const std::vector<std::string>& args, rlim_t count) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  rlimit lowered = own;
  if (count > 0) lowered.rlim_cur = count;
  setrlimit(RLIMIT_NOFILE, &lowered);
  bool started = backend.start(args);
  setrlimit(RLIMIT_NOFILE, &own);
  return started;
}

TEST(BackendUnderSlowCallers, AnswersOthersPromptly) {
  allowDescriptors(4096);
  TempFolder folder;
  std::string cert = folder.path("cert.pem");
  std::string key = folder.path("key.pem");
  ASSERT_TRUE(makeCertificate(cert, key));
  const std::string request = "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
  struct Case {
    const char* name;
    bool https;
    int callers;
    std::string request;  // sent a byte every two seconds; "" sends nothing
    rlim_t descriptors;   // the backend's limit; 0 leaves it as this test's
  } cases[] = {
      {"callers sending a header byte every two seconds", false, 32, request, 0},
      {"200 callers sending a header byte every two seconds", false, 200, request, 0},
      {"1,000 callers sending a header byte every two seconds", false, 1000, request, 0},
      {"a thousand idle connections", false, 1000, "", 0},
      {"over HTTPS, callers sending a byte every two seconds", true, 32, request, 0},
      {"over HTTPS, a thousand idle connections", true, 1000, "", 0},
      {"more idle connections than the backend has descriptors for", false, 400, "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"};
    if (c.https) args.insert(args.end(), {"--cert", cert, "--key", key});
    BackendProcess backend;
    ASSERT_TRUE(startWithDescriptors(backend, args, c.descriptors)) << backend.errors();
    long before = memoryKb(backend.pid(), "VmRSS");
    ASSERT_GT(before, 0);
    {
      SlowCallers slow(backend.port(), c.callers, c.request);
      ASSERT_EQ(slow.connected(), static_cast<size_t>(c.callers));

      // Each on a connection of its own, as a caller who came meanwhile.
      for (int caller = 0; caller < 10; ++caller) {
        httplib::Client client(backend.url());
        client.set_ca_cert_path(cert.c_str());
        client.set_interface("127.0.0.5");
        client.set_connection_timeout(answerBound);
        client.set_read_timeout(answerBound);
        httplib::Result res = client.Get("/ip?format=json");
        ASSERT_TRUE(res) << "caller " << caller << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"ip":"127.0.0.5"})");
      }
      // A waiting caller costs its connection's few hundred bytes, and over
      // HTTPS its TLS state.
      long peak = memoryKb(backend.pid(), "VmHWM");
      EXPECT_LT(peak - before, memoryCeilingKb) << "from " << before << " kB to a peak of " << peak << " kB";
    }
    EXPECT_EQ(backend.stop(), 0) << backend.errors();
  }
}

// Out of descriptors, a new caller is served: the connection that has
// waited longest for a request gives way, or failing that a header that has
// taken more than half its time, never the new caller itself.
TEST(BackendOutOfDescriptors, ServesNewcomersByCuttingTheLongestIdle) {
  allowDescriptors(4096);
  const std::string request = "GET /ip?format=json HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
  struct Case {
    const char* name;
    std::string slow;  // what the connections that fill every place send: nothing, or a byte every two seconds
    // The connections that fill every place are idle: the first of them is
    // closed for a newcomer and the last still answered, and each newcomer,
    // idle in its turn, is still served after the others came, as they
    // waited less long. (Among headers arriving, an answered newcomer is the
    // longest idle once it waits for its next request.)
    bool idle;
    int count;  // more than the backend, with 200 descriptors, has room for
  } cases[] = {
      {"idle connections fill every place", "", true, 400},
      {"headers arriving fill every place", request, false, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendProcess backend;
    ASSERT_TRUE(startWithDescriptors(backend, {"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0", "--header-timeout", "2"},
                                     200))
        << backend.errors();
    SlowCallers slow(backend.port(), c.count, c.slow);
    ASSERT_EQ(slow.connected(), static_cast<size_t>(c.count));

    // Newcomers, one after another, each answered and then kept open.
    std::vector<int> newcomers;
    for (int caller = 0; caller < 10; ++caller) {
      int sock = connectFrom("127.0.0.5", backend.port());
      ASSERT_GE(sock, 0) << "caller " << caller;
      newcomers.push_back(sock);
      ASSERT_TRUE(sendAll(sock, request)) << "caller " << caller;
      std::string reply = readReply(sock);
      ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "caller " << caller << ": " << reply;
    }
    for (size_t caller = 0; c.idle && caller < newcomers.size(); ++caller) {
      ASSERT_TRUE(sendAll(newcomers[caller], request)) << "caller " << caller;
      std::string reply = readReply(newcomers[caller]);
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "caller " << caller << ": " << reply;
    }
    if (c.idle) {
      EXPECT_EQ(readToEnd(slow.sock(0)), "");  // closed, without a reply
      ASSERT_TRUE(sendAll(slow.sock(c.count - 1), request));
      std::string reply = readReply(slow.sock(c.count - 1));
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    }
    for (int sock : newcomers) close(sock);
    EXPECT_EQ(backend.stop(), 0) << backend.errors();
  }
}

// A header must be whole within the header time however steadily its bytes
// come: a caller that trickles is cut off at the end of it, without a reply.
TEST(BackendUnderSlowCallers, CutsAHeaderThatTakesTooLong) {
  const std::chrono::seconds headerTime(1);
  const std::string request = "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
  const std::string endless = "GET /ip HTTP/1.1\r\nHost: 127.0.0.2\r\nX-Slow: " + std::string(1000, 's');
  struct Case {
    const char* name;
    std::string first;  // sent whole at once, and answered
    std::string slow;   // then sent a byte every 100 ms
    std::string reply;  // the start of all that comes back
  } cases[] = {
      {"a new connection that sends nothing", "", "", ""},
      {"a header trickling in", "", endless, ""},
      {"the next header on a kept connection trickling in", request, endless, "HTTP/1.1 200 OK\r\n"},
  };
  BackendProcess backend;
  ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0", "--header-timeout", "1"}))
      << backend.errors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sock = connectFrom("127.0.0.5", backend.port());
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(sendAll(sock, c.first));
    if (!c.first.empty()) ASSERT_EQ(readReply(sock).rfind(c.reply, 0), 0u);
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      for (char byte : c.slow) {
        if (done || !sendAll(sock, std::string(1, byte))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::string rest = readToEnd(sock);
    auto took = std::chrono::steady_clock::now() - start;
    done = true;
    trickler.join();
    close(sock);
    EXPECT_EQ(rest, "");
    EXPECT_GE(took, headerTime - std::chrono::milliseconds(50));
    EXPECT_LT(took, hangGuard);
  }
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
}

}  // namespace
