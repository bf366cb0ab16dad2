// The backend's memory as the system counts it (/proc/PID/status) while
// many callers hold large replies, and across readings of a large list.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "backend_process.h"
#include "certificate.h"
#include "raw_caller.h"
#include "tests/support/temp_folder.h"

namespace {

using json = nlohmann::ordered_json;

const std::string serversRequest =
    "GET /api/servers?install_id=win-0123456789abcdef01234567 HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";

// A locations file of records records, each with a note of noteBytes.
std::string locationsOf(int records, size_t noteBytes) {
  std::string text = "[";
  for (int i = 0; i < records; ++i) {
    if (i > 0) text += ",\n";
    text += R"({"city": "C)" + std::to_string(i) + R"(", "port": 8888)";
    if (noteBytes > 0) text += R"(, "note": ")" + std::string(noteBytes, 'n') + "\"";
    text += "}";
  }
  return text + "]";
}

// Starts backend with args, its memory counted as the program's own: the
// address sanitizer of the test build would otherwise keep what the program
// frees aside for a while, to catch a late use of it, and count it as taken.
bool startCountingMemory(BackendProcess& backend, const std::vector<std::string>& args) {
  const char* own = std::getenv("ASAN_OPTIONS");
  std::string saved = own ? own : "";
  setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("quarantine_size_mb=0").c_str(), 1);
  bool started = backend.start(args);
  if (own) setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  return started;
}

// One caller that asks for the list and then reads no more than the reply's
// header, over a receive buffer kept small, so that the backend holds the
// rest of the reply for it.
class NonReadingCaller {
 public:
  NonReadingCaller(int port, SSL_CTX* tls) {
    sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in backend{};
    backend.sin_family = AF_INET;
    backend.sin_port = htons(static_cast<uint16_t>(port));
    backend.sin_addr.s_addr = htonl(0x7f000002);
    timeval guard{static_cast<time_t>(hangGuard.count()), 0};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    if (connect(sock_, reinterpret_cast<sockaddr*>(&backend), sizeof backend) != 0) return;
    if (tls) {
      tls_ = SSL_new(tls);
      SSL_set_fd(tls_, sock_);
      if (SSL_connect(tls_) != 1) return;
    }
    if (!send(serversRequest)) return;
    // The status line and header, which come first.
    while (head_.find("\r\n\r\n") == std::string::npos && head_.size() < 4096) {
      char byte;
      if (receive(&byte, 1) != 1) return;
      head_ += byte;
    }
  }
  NonReadingCaller(const NonReadingCaller&) = delete;
  NonReadingCaller& operator=(const NonReadingCaller&) = delete;
  ~NonReadingCaller() {
    if (tls_) SSL_free(tls_);
    close(sock_);
  }

  const std::string& head() const { return head_; }

 private:
  bool send(const std::string& text) {
    if (!tls_) return sendAll(sock_, text);
    return SSL_write(tls_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  int receive(char* data, int size) {
    if (!tls_) return static_cast<int>(recv(sock_, data, static_cast<size_t>(size), 0));
    return SSL_read(tls_, data, size);
  }

  int sock_ = -1;
  SSL* tls_ = nullptr;
  std::string head_;
};

// 200 callers ask for a 9 MB list and don't read it: the list's bytes are
// the backend's once, not once a caller.
TEST(BackendMemory, KeepsOneCopyOfTheListForCallersThatDontRead) {
  constexpr int callers = 200;
  TempFolder folder;
  std::string cert = folder.path("cert.pem"), key = folder.path("key.pem");
  ASSERT_TRUE(makeCertificate(cert, key));
  std::string path = folder.write("locations.json", locationsOf(900, 10000));
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    bool https;
    // Growth allowed with every caller holding its reply, a small part of
    // one copy of the list for each (200 copies would be 1.8 GB): the
    // connections' own few hundred bytes, over HTTPS their TLS state.
    long ceilingKb;
  } cases[] = {{"over HTTP", false, 16 * 1024}, {"over HTTPS", true, 48 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--locations", path, "--port", "0"};
    if (c.https) args.insert(args.end(), {"--cert", cert, "--key", key});
    BackendProcess backend;
    ASSERT_TRUE(startCountingMemory(backend, args)) << backend.errors();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(c.https ? SSL_CTX_new(TLS_client_method()) : nullptr,
                                                          &SSL_CTX_free);
    long before = memoryKb(backend.pid(), "VmRSS");
    ASSERT_GT(before, 0);
    {
      std::vector<std::unique_ptr<NonReadingCaller>> waiting;
      for (int i = 0; i < callers; ++i) {
        waiting.push_back(std::make_unique<NonReadingCaller>(backend.port(), tls.get()));
        ASSERT_EQ(waiting.back()->head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "caller " << i << ": " << waiting.back()->head();
      }
      // The list is 9 MB: none of the callers has taken a tenth of it.
      ASSERT_NE(waiting.back()->head().find("\r\nContent-Length: 9"), std::string::npos) << waiting.back()->head();
      long during = memoryKb(backend.pid(), "VmRSS");
      EXPECT_LT(during - before, c.ceilingKb) << "from " << before << " kB to " << during << " kB";

      // Others are still answered meanwhile.
      httplib::Client client("127.0.0.2", backend.port());
      if (!c.https) {
        httplib::Result health = client.Get("/healthz");
        ASSERT_TRUE(health) << httplib::to_string(health.error());
        EXPECT_EQ(health->status, 200);
      }
    }
    EXPECT_EQ(backend.stop(), 0) << backend.errors();
  }
}

// A list of 200,000 records is read at start and again on SIGHUP without
// the memory of earlier readings staying taken.
TEST(BackendMemory, ReadsALargeListAgainWithoutKeepingTheOldOne) {
  // One list in service, with what reading another takes while it is read.
  constexpr long peakCeilingKb = 256 * 1024;
  constexpr long keptCeilingKb = 16 * 1024;
  constexpr int records = 200000;
  TempFolder folder;
  std::string path = folder.write("locations.json", locationsOf(records, 0));
  BackendProcess backend;
  ASSERT_TRUE(startCountingMemory(backend, {"--locations", path, "--port", "0"})) << backend.errors();
  httplib::Client client(backend.url());
  httplib::Result health = client.Get("/healthz");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(json::parse(health->body, nullptr, false)["locations"], records) << health->body;
  long loaded = memoryKb(backend.pid(), "VmRSS");
  ASSERT_GT(loaded, 0);

  std::string said;
  for (int reading = 1; reading <= 3; ++reading) {
    SCOPED_TRACE("reading " + std::to_string(reading));
    backend.signal(SIGHUP);
    said += "fenro-backend: " + path + ": now serving 200000 locations\n";
    ASSERT_TRUE(backend.awaitErrors(said)) << backend.errors();
    httplib::Result servers = client.Get("/api/servers?install_id=win-0123456789abcdef01234567");
    ASSERT_TRUE(servers) << httplib::to_string(servers.error());
    json list = json::parse(servers->body, nullptr, false)["servers"];
    ASSERT_EQ(list.size(), static_cast<size_t>(records));
    EXPECT_EQ(list.back(), json({{"city", "C199999"}, {"port", 8888}}));
  }
  long after = memoryKb(backend.pid(), "VmRSS");
  long peak = memoryKb(backend.pid(), "VmHWM");
  EXPECT_LT(after - loaded, keptCeilingKb) << "from " << loaded << " kB to " << after << " kB";
  EXPECT_LT(peak, peakCeilingKb);
  EXPECT_EQ(backend.errors(), said);
  client.stop();
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
}

}  // namespace
