/*
 * Runs the real backend with input it must refuse at startup, and checks how it ends: its exit
 * status, what it wrote as errors and what it wrote as output. A bad locations file or an address
 * it can't bind gives status 1, a bad command line gives 2, and a request for help gives 0. A
 * failed start leaves the status and texts ready to read, so these cases never call stop; only a
 * backend that did start is stopped.
 */
#include <gtest/gtest.h>

#include "backend_process.h"
#include "nested_locations.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(BackendStart, RefusesABadLocationsFile) {
  // These strings are named here because the table below keeps only pointers into them, through
  // c_str(); a temporary would be gone before the loop reads it.
  const std::string deepArrays = nestedLocations(100000, "[", "]");
  const std::string deepObjects = nestedLocations(100000, R"({"a": )", "}");
  const std::string oneLevelTooDeep = nestedLocations(101, "[", "]");
  struct Case {
    const char* name;
    const char* file;   // nullptr: no file at all
    const char* fault;  // what the message must say after the file's path
  } cases[] = {
      {"missing file", nullptr, ": can't read the locations file: No such file or directory"},
      {"empty file", "", ": not JSON: "},
      {"not JSON", "[{\"country\": \"Germany\",\n  city: \"Berlin\"}]",
       ": not JSON: parse error at line 2, column 3: syntax error while parsing object key"},
      {"HTML instead of JSON", "<html>502 Bad Gateway</html>", ": not JSON: parse error at line 1, column 1"},
      {"JSON and more", "[] []", ": not JSON: parse error at line 1, column 4"},
      {"the reply's form instead of a list", R"({"servers": []})",
       ": expected a JSON array of location records, found an object"},
      {"a bare string", R"("Germany")", ": expected a JSON array of location records, found a string"},
      {"null", "null", ": expected a JSON array of location records, found null"},
      {"a record that is a string", R"(["Germany"])", ": location 1 is a string, expected an object"},
      {"a record that is a list", R"([{}, [1, 2]])", ": location 2 is an array, expected an object"},
      {"port as text", R"([{"host": "127.0.0.3", "port": "8888"}])",
       ": location 1: \"port\" is a string, expected a whole number"},
      {"port with a fraction", R"([{"port": 8888.5}])",
       ": location 1: \"port\" is a number with a fraction or exponent, expected a whole number"},
      {"host as a number", R"([{}, {}, {"host": 127}])", ": location 3: \"host\" is a number, expected a string"},
      {"host null", R"([{"host": null}])", ": location 1: \"host\" is null, expected a string"},
      {"flag as a list", R"([{"flag": ["x"]}])", ": location 1: \"flag\" is an array, expected a string"},
      {"country as an object", R"([{"country": {}}])", ": location 1: \"country\" is an object, expected a string"},
      {"city as a boolean", R"([{"city": true}])", ": location 1: \"city\" is a boolean, expected a string"},
      {"coming_soon as text", R"([{}, {"coming_soon": "yes"}])",
       ": location 2: \"coming_soon\" is a string, expected true or false"},
      {"coming_soon as a number", R"([{"coming_soon": 1}])",
       ": location 1: \"coming_soon\" is a number, expected true or false"},
      {"arrays nested 100,000 deep", deepArrays.c_str(), ": arrays and objects nested more than 100 deep"},
      {"objects nested 100,000 deep", deepObjects.c_str(), ": arrays and objects nested more than 100 deep"},
      {"nested one level too deep", oneLevelTooDeep.c_str(), ": arrays and objects nested more than 100 deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // A null pointer and an empty string are different cases: null leaves the path without a file
    // behind it, while "" writes a file of no bytes, which is found and read but isn't JSON.
    std::string path = c.file ? folder.write("locations.json", c.file) : folder.path("locations.json");
    BackendProcess backend;

    EXPECT_FALSE(backend.start({"--locations", path, "--port", "0"})) << backend.readyLine();
    EXPECT_EQ(backend.status(), 1);
    // rfind from position 0 can match only at the very start, so this is a prefix test. Whatever
    // follows the fault, such as the parser's own details, may vary without failing the case.
    EXPECT_EQ(backend.errors().rfind("fenro-backend: " + path + c.fault, 0), 0u) << backend.errors();
    EXPECT_EQ(backend.output(), "");
  }
}

// On Linux a folder can be opened for reading and only the read itself fails, so this reaches a
// different error from the missing file's. The message is compared whole, down to its newline.
TEST(BackendStart, RefusesAFolderAsTheLocationsFile) {
  TempFolder folder;
  BackendProcess backend;

  EXPECT_FALSE(backend.start({"--locations", folder.path(""), "--port", "0"}));
  EXPECT_EQ(backend.status(), 1);
  EXPECT_EQ(backend.errors(), "fenro-backend: " + folder.path("") + ": can't read the locations file: Is a directory\n");
}

TEST(BackendStart, RefusesABadCommandLine) {
  const std::string sample = FENRO_SAMPLE_LOCATIONS;
  // Apart from the first case, each passes a usable locations file, so the option under test is
  // the only thing to complain about. The numbers sit just past the allowed ranges: 65536 is one
  // over the highest port, and a header timeout of 0 is one under the lowest.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* fault;
  } cases[] = {
      {"no locations file", {"--port", "0"}, "--locations FILE is required"},
      {"certificate without key", {"--locations", sample, "--cert", "c.pem"},
       "--cert and --key go together: give both or neither"},
      {"key without certificate", {"--locations", sample, "--key", "k.pem"},
       "--cert and --key go together: give both or neither"},
      {"port not a number", {"--locations", sample, "--port", "http"},
       "--port needs a number from 0 to 65535, not \"http\""},
      {"port with trailing text", {"--locations", sample, "--port", "80x"},
       "--port needs a number from 0 to 65535, not \"80x\""},
      {"port out of range", {"--locations", sample, "--port", "65536"},
       "--port needs a number from 0 to 65535, not \"65536\""},
      {"negative port", {"--locations", sample, "--port", "-1"}, "--port needs a number from 0 to 65535, not \"-1\""},
      {"header timeout of nothing", {"--locations", sample, "--header-timeout", "0"},
       "--header-timeout needs a number of seconds from 1 to 3600, not \"0\""},
      {"header timeout with a unit", {"--locations", sample, "--header-timeout", "10s"},
       "--header-timeout needs a number of seconds from 1 to 3600, not \"10s\""},
      {"option without its value", {"--locations", sample, "--listen"}, "--listen needs a value"},
      {"empty listen address", {"--locations", sample, "--listen", ""}, "--listen needs an address"},
      {"unknown option", {"--locations", sample, "--verbose"}, "unknown option --verbose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendProcess backend;

    EXPECT_FALSE(backend.start(c.args));
    EXPECT_EQ(backend.status(), 2);
    // The newline and the start of the usage text are part of the prefix, so the fault must be the
    // whole first line, with nothing added after it.
    EXPECT_EQ(backend.errors().rfind("fenro-backend: " + std::string(c.fault) + "\nusage: fenro-backend ", 0), 0u)
        << backend.errors();
    EXPECT_EQ(backend.output(), "");
  }
}

TEST(BackendStart, PrintsItsUsageOnRequest) {
  BackendProcess backend;

  EXPECT_FALSE(backend.start({"--help"}));  // ends at once, listening nowhere
  // Help that was asked for counts as success and goes to output, whereas after a bad command line
  // the usage follows the fault among the errors. start still returns false, since no backend is
  // left serving.
  EXPECT_EQ(backend.status(), 0);
  EXPECT_EQ(backend.output().rfind("usage: fenro-backend --locations FILE", 0), 0u) << backend.output();
  EXPECT_EQ(backend.errors(), "");
}

TEST(BackendStart, RefusesAnAddressItCannotListenOn) {
  BackendProcess first;
  // Port 0 lets the system pick a free port, which the first case below then asks for again. This
  // backend has to stay up through the whole loop, or that port would be free to take.
  ASSERT_TRUE(first.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--listen", "127.0.0.8", "--port", "0"}))
      << first.errors();
  std::string taken = std::to_string(first.port());
  struct Case {
    const char* name;
    std::string listen;
    std::string port;
  } cases[] = {
      {"port in use", "127.0.0.8", taken},
      {"an address of no interface here", "192.0.2.1", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendProcess backend;

    EXPECT_FALSE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--listen", c.listen, "--port", c.port}));
    EXPECT_EQ(backend.status(), 1);
    EXPECT_EQ(backend.errors().rfind("fenro-backend: can't listen on " + c.listen + ":" + c.port + ": ", 0), 0u)
        << backend.errors();
  }
  EXPECT_EQ(first.stop(), 0) << first.errors();
}

}  // namespace
