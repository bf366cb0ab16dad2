#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "backend_process.h"
#include "nested_locations.h"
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

}  // namespace
