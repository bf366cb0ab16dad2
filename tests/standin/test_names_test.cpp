// The test names' library (tools/test_names) in a program that looks names
// up, loaded into it: the names it is given resolve to their addresses, address
// literals stay as they are, and a name the system itself would find is not
// found, so no lookup goes past the library.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The first IPv4 address a program finds for name, the library loaded into it or not; "" when none.
std::string lookUp(const std::string& name, bool withLibrary) {
  std::string command = withLibrary ? "LD_PRELOAD=" FENRO_TEST_NAMES_LIBRARY
                                      " FENRO_TEST_NAMES='api.fenro.test=127.0.0.2 de.fenro.test=127.0.0.3' "
                                    : "";
  command += FENRO_TEST_NAMES_PROBE " " + name + " 2>/dev/null";
  FILE* output = popen(command.c_str(), "r");
  if (!output) return "popen failed";
  char line[256] = {};
  std::string first = fgets(line, sizeof line, output) ? std::string(line).substr(0, std::string(line).find('\n')) : "";
  pclose(output);
  return first;
}

TEST(TestNames, TheNamesGivenResolveAndNothingElseIsLookedUp) {
  // localhost is in every system's hosts file: were the library's lookup not
  // the one that answers, it would be found.
  ASSERT_EQ(lookUp("localhost", false), "127.0.0.1");
  struct Case {
    const char* name;
    std::string address;
  } cases[] = {
      {"api.fenro.test", "127.0.0.2"},
      {"DE.Fenro.Test", "127.0.0.3"},
      {"127.0.0.9", "127.0.0.9"},
      {"localhost", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookUp(c.name, true), c.address);
  }
}

}  // namespace
