/*
 * Checks the backend's replies over plain HTTP: their bodies, headers and status codes, what the
 * program writes while it answers, and how it ends. Tests that need their own locations file or
 * stop signal start a backend per case; the others share the fixture's start and stop around each
 * test. Requests go through clientFrom(), which sets the address they come from, and bodies are
 * compared as parsed JSON, so that spacing and escapes don't matter but the order of members does.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backend_process.h"
#include "nested_locations.h"
#include "tests/support/temp_folder.h"

namespace {

using json = nlohmann::ordered_json;

const char installID[] = "win-0123456789abcdef01234567";

// The whole text of a file.
std::string readText(const std::string& path) {
  std::ostringstream text;
  // Streaming the whole buffer keeps spaces and line ends, which reading word by word would lose.
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// A client of the backend at 127.0.0.2:port whose requests leave from the address from.
httplib::Client clientFrom(const char* from, int port) {
  httplib::Client client("127.0.0.2", port);
  // The system accepts any 127.x.x.x address as a local one on Linux, so one machine can play
  // several callers.
  client.set_interface(from);
  return client;
}

TEST(ServersReply, ListsTheLocationsAsTheFileGivesThem) {
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"the sample file for make run", readText(FENRO_SAMPLE_LOCATIONS)},
      {"an empty list", "[]"},
      {"every member, members out of the usual order, one extra",
       R"([{"port": 8888, "host": "127.0.0.3", "city": "Z\u00fcrich", "country": "Switzerland",
            "flag": "\ud83c\udde8\ud83c\udded", "coming_soon": false, "load": [1, 2]}])"},
      {"no members at all, and a coming-soon one", R"([{}, {"country": "Japan", "coming_soon": true}])"},
      {"values the page rejects itself are passed on", R"([{"host": "<img src=x>", "port": 0}, {"port": -1}])"},
      {"members nested as deep as a file may go", nestedLocations(100, R"({"a": )", "}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is declared before the backend and so outlives it: the locations file's folder
    // object is still there while the program runs.
    TempFolder folder;
    BackendProcess backend;
    ASSERT_TRUE(backend.start({"--locations", folder.write("locations.json", c.file), "--port", "0"}))
        << backend.errors();

    httplib::Result res = clientFrom("127.0.0.5", backend.port()).Get("/api/servers?install_id=" + std::string(installID));
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    // A body that isn't JSON becomes a discarded value here rather than an exception, and the
    // comparison below then fails with the body shown.
    json reply = json::parse(res->body, nullptr, false);
    // The reply puts the file's list inside one more object. The deepest case has 98 wrapped
    // objects plus the record and the list, 100 levels in the file, and so 101 in the reply.
    json expected = {{"servers", json::parse(c.file)}};
    EXPECT_EQ(reply, expected) << res->body;  // ordered: members keep the file's order
    EXPECT_EQ(backend.stop(), 0) << backend.errors();
  }
}

// A backend serving the sample locations on its default address.
class Backend : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so tests can run side by side; port() reads the
    // choice from the ready line. A failure here skips the test's body.
    ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"})) << backend.errors();
  }
  // A test may stop the backend itself: a second stop() finds no running child, sends nothing and
  // returns the status kept from the first.
  void TearDown() override { EXPECT_EQ(backend.stop(), 0) << backend.errors(); }

  BackendProcess backend;
};

TEST_F(Backend, ListensOnTheDefaultAddressOnceReady) {
  EXPECT_EQ(backend.url(), "http://127.0.0.2:" + std::to_string(backend.port()));
  EXPECT_GT(backend.port(), 0);
  // Standard output must hold the ready line and nothing else by the time start() returns.
  EXPECT_EQ(backend.output(), backend.readyLine() + "\n");
}

TEST_F(Backend, ReportsTheCallersOwnAddress) {
  struct Case {
    const char* name;
    const char* from;
    httplib::Headers headers;
  } cases[] = {
      {"from 127.0.0.5", "127.0.0.5", {}},
      {"from 127.0.0.6", "127.0.0.6", {}},
      {"a forwarding header is not believed", "127.0.0.7",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.9"}, {"Forwarded", "for=203.0.113.9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client = clientFrom(c.from, backend.port());

    // The same headers go with both forms of the request, so neither the JSON nor the plain reply
    // may take its address from them.
    httplib::Result res = client.Get("/ip?format=json", c.headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"ip", c.from}})) << res->body;

    httplib::Result plain = client.Get("/ip", c.headers);
    ASSERT_TRUE(plain) << httplib::to_string(plain.error());
    // The plain form is the address and a line end, 10 bytes for 127.0.0.5.
    EXPECT_EQ(plain->body, std::string(c.from) + "\n");
  }
}

TEST_F(Backend, LetsAPageOfAnyOriginReadItsReplies) {
  struct Case {
    const char* name;
    const char* path;
    int status;
  } cases[] = {
      {"location directory", "/api/servers?install_id=win-0123456789abcdef01234567", 200},
      {"exit address", "/ip?format=json", 200},
      {"health", "/healthz", 200},
      {"unknown path", "/api/nothing", 404},
  };
  httplib::Client client = clientFrom("127.0.0.5", backend.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Browsers send the origin "null" for pages without a real one, such as those in a sandboxed
    // frame. The header is expected on the 404 as well, since without it a page could not read the
    // error.
    httplib::Result res = client.Get(c.path, {{"Origin", "null"}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(Backend, AnswersLoadBalancersThatItIsUp) {
  httplib::Result res = clientFrom("127.0.0.5", backend.port()).Get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // The count is the number of records in the sample file, so it changes with that file; status
  // must also come before locations.
  EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"status", "ok"}, {"locations", 3}})) << res->body;
}

TEST_F(Backend, AnswersThePreflight) {
  struct Case {
    const char* name;
    httplib::Headers asked;
    const char* allowHeaders;        // "" when the reply must not name any
    const char* allowPrivateNetwork;  // "" when the reply must not allow it
  } cases[] = {
      {"plain preflight", {{"Access-Control-Request-Method", "GET"}}, "", ""},
      {"with request headers",
       {{"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "content-type,x-fenro"}},
       "content-type,x-fenro", ""},
      {"from a public page to this loopback one",
       {{"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Private-Network", "true"}}, "", "true"},
  };
  httplib::Client client = clientFrom("127.0.0.5", backend.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = c.asked;
    // Added to a copy, as the cases are const; each preflight carries an origin, as a browser's
    // would.
    headers.emplace("Origin", "null");
    httplib::Result res = client.Options("/api/servers?install_id=win-0123456789abcdef01234567", headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, OPTIONS");
    // get_header_value gives "" for a header that isn't there, so an empty expectation fails as
    // soon as the reply names something.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), c.allowHeaders);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Private-Network"), c.allowPrivateNetwork);
    EXPECT_TRUE(res->body.empty());
  }
}

TEST_F(Backend, NeverWritesTheInstallationIdentifier) {
  httplib::Client client = clientFrom("127.0.0.5", backend.port());
  // A path that is served, one that is not, and one that has no use for the parameter: an unknown
  // path is where a program might be tempted to log the whole request.
  for (const char* path : {"/api/servers?install_id=", "/api/nothing?install_id=", "/ip?format=json&install_id="}) {
    httplib::Result res = client.Get(path + std::string(installID));
    ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
  }
  client.stop();

  // stop() reads both outputs to their end before it returns, so the two checks below also cover
  // what is written during the stop.
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
  EXPECT_EQ(backend.output(), backend.readyLine() + "\n");
  EXPECT_EQ(backend.errors(), "");
}

TEST(BackendStop, EndsCleanlyOnEitherStopSignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    BackendProcess backend;
    ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"})) << backend.errors();
    // The client keeps its connection open, as browsers do, for far longer
    // than the stop may take.
    httplib::Client client = clientFrom("127.0.0.5", backend.port());
    // Without keep-alive the client would close the connection after the reply, and the stop would
    // have nothing open to deal with.
    client.set_keep_alive(true);
    httplib::Result res = client.Get("/ip?format=json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    // A program that left the signal to its default action would give 128 + 2 = 130 for SIGINT or
    // 128 + 15 = 143 for SIGTERM, so 0 shows that it handled the signal and exited by itself.
    EXPECT_EQ(backend.stop(signal), 0) << backend.errors();
  }
}

}  // namespace
