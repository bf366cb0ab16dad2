// Which arguments make the program put the user's own proxy values back
// instead of opening its window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/command_line.h"

namespace {

TEST(CommandLine, OnlyTheOneDisconnectSwitchDisconnects) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Command expected;
  } cases[] = {
      {"no arguments", {}, Command::Open},
      {"the switch", {"/disconnect"}, Command::Disconnect},
      {"the switch in capitals", {"/DISCONNECT"}, Command::Disconnect},
      {"the switch in mixed case", {"/Disconnect"}, Command::Disconnect},
      {"without the slash", {"disconnect"}, Command::Open},
      {"with a dash", {"-disconnect"}, Command::Open},
      {"a longer word", {"/disconnected"}, Command::Open},
      {"a shorter word", {"/disconnec"}, Command::Open},
      {"with a trailing space", {"/disconnect "}, Command::Open},
      {"with another argument after it", {"/disconnect", "/S"}, Command::Open},
      {"after another argument", {"x", "/disconnect"}, Command::Open},
      {"an empty argument", {""}, Command::Open},
      {"something else", {"/S"}, Command::Open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commandFrom(c.arguments), c.expected);
  }
}

}  // namespace
