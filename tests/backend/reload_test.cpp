#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "backend_process.h"
#include "nested_locations.h"
#include "raw_caller.h"
#include "tests/support/temp_folder.h"

namespace {

using json = nlohmann::ordered_json;

// The whole text of a file.
std::string readText(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

TEST(BackendReload, ReadsTheLocationsFileAgainOnHangUp) {
  const std::string sample = readText(FENRO_SAMPLE_LOCATIONS);
  const std::string berlin = R"([{"flag": "🇩🇪", "country": "Germany", "city": "Berlin", "host": "127.0.0.3", "port": 8888}])";
  const std::string kept = "; still serving the 3 locations read before\n";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: the file is removed
    std::string served;               // the list served afterwards
    std::string message;              // what standard error says after the file's path
  } cases[] = {
      {"a good file", berlin, berlin, ": now serving 1 location\n"},
      {"an empty list", "[]", "[]", ": now serving 0 locations\n"},
      {"not JSON", "[{\"city\": ", sample,
       ": not JSON: parse error at line 1, column 11: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal" + kept},
      {"a record of the wrong shape", R"([{"port": "8888"}])", sample,
       ": location 1: \"port\" is a string, expected a whole number" + kept},
      {"nested too deep", nestedLocations(101, "[", "]"), sample, ": arrays and objects nested more than 100 deep" + kept},
      {"the file removed", std::nullopt, sample, ": can't read the locations file: No such file or directory" + kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::string path = folder.write("locations.json", sample);
    BackendProcess backend;
    ASSERT_TRUE(backend.start({"--locations", path, "--port", "0"})) << backend.errors();
    httplib::Client client(backend.url());
    client.set_keep_alive(true);
    httplib::Result before = client.Get("/api/servers?install_id=win-0123456789abcdef01234567");
    ASSERT_TRUE(before) << httplib::to_string(before.error());
    ASSERT_EQ(json::parse(before->body, nullptr, false), json({{"servers", json::parse(sample)}})) << before->body;

    if (c.file) folder.write("locations.json", *c.file);
    else std::filesystem::remove(path);
    backend.signal(SIGHUP);
    ASSERT_TRUE(backend.awaitErrors("\n")) << backend.errors();
    EXPECT_EQ(backend.errors(), "fenro-backend: " + path + c.message);

    httplib::Result after = client.Get("/api/servers?install_id=win-0123456789abcdef01234567");
    ASSERT_TRUE(after) << httplib::to_string(after.error());
    EXPECT_EQ(json::parse(after->body, nullptr, false), json({{"servers", json::parse(c.served)}})) << after->body;
    httplib::Result health = client.Get("/healthz");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(json::parse(health->body, nullptr, false)["locations"], json::parse(c.served).size()) << health->body;

    client.stop();
    EXPECT_EQ(backend.stop(), 0) << backend.errors();
  }
}

// A reload serves the list in service while it reads, from a thread of its
// own; what it reads is capped.
class Reloading : public testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a pipe the backend gives up on must not end the test
    ASSERT_TRUE(backend.start({"--locations", path, "--port", "0"})) << backend.errors();
    before = memoryKb(backend.pid(), "VmRSS");
    ASSERT_GT(before, 0);
  }

  // Whether the backend still answers with the sample's three locations.
  bool servesTheSample() {
    httplib::Client client(backend.url());
    client.set_connection_timeout(answerBound);
    client.set_read_timeout(answerBound);
    httplib::Result health = client.Get("/healthz");
    return health && json::parse(health->body, nullptr, false)["locations"] == 3;
  }

  // How far the backend's memory grew at its peak since it started.
  long grownKb() { return memoryKb(backend.pid(), "VmHWM") - before; }

  // Puts a named pipe where the locations file was.
  bool replaceWithPipe() { return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0600) == 0; }

  static constexpr char tooLarge[] =
      ": larger than the 10 MB a locations file may be; still serving the 3 locations read before\n";

  // Far longer than an answer takes, far shorter than a reading that doesn't end.
  static constexpr std::chrono::seconds answerBound{5};

  TempFolder folder;
  std::string path = folder.write("locations.json", readText(FENRO_SAMPLE_LOCATIONS));
  BackendProcess backend;
  long before = 0;
};

TEST_F(Reloading, RefusesAFileOverTenMegabytes) {
  struct Case {
    const char* name;
    off_t size;
  } cases[] = {
      {"a file of 100 MB", 100 * 1024 * 1024},
      {"a file one byte over 10 MB", 10 * 1024 * 1024 + 1},
  };
  std::string said;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    backend.signal(SIGHUP);
    said += "fenro-backend: " + path + tooLarge;
    ASSERT_TRUE(backend.awaitErrors(said)) << backend.errors();
    EXPECT_EQ(backend.errors(), said);
    EXPECT_TRUE(servesTheSample());
  }
  EXPECT_LT(grownKb(), 16 * 1024);
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
}

TEST_F(Reloading, ReadsAPipeNoFurtherThanTenMegabytes) {
  ASSERT_TRUE(replaceWithPipe());
  std::thread writer([&] {
    int pipe = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::string block(64 * 1024, ' ');
    for (int i = 0; i < 1024 && write(pipe, block.data(), block.size()) > 0; ++i) {}  // up to 64 MB
    close(pipe);
  });
  backend.signal(SIGHUP);
  EXPECT_TRUE(backend.awaitErrors(tooLarge)) << backend.errors();
  writer.join();
  EXPECT_TRUE(servesTheSample());
  // What was read up to the limit, in a buffer that grew by doubling.
  EXPECT_LT(grownKb(), 40 * 1024);
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
}

TEST_F(Reloading, StopsDuringAReadingThatDoesNotEnd) {
  // Opening a pipe nothing writes to waits for good.
  ASSERT_TRUE(replaceWithPipe());
  backend.signal(SIGHUP);
  backend.signal(SIGHUP);
  EXPECT_TRUE(servesTheSample());
  auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(15));
  EXPECT_EQ(backend.errors(), "");
}

}  // namespace
