// Which arguments make the program put the user's own proxy values back or
// close its running copy instead of opening its window, which start it into
// the notification area, and which it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/command_line.h"

namespace {

TEST(CommandLine, ASwitchAloneIsItsCommandAndWithAnythingElseIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Command expected;
  } cases[] = {
      {"no arguments", {}, Command::Open},
      {"the switch", {"/disconnect"}, Command::Disconnect},
      {"the switch in capitals", {"/DISCONNECT"}, Command::Disconnect},
      {"the switch in mixed case", {"/Disconnect"}, Command::Disconnect},
      {"with a dash", {"-disconnect"}, Command::Disconnect},
      {"with a dash in mixed case", {"-DisConnect"}, Command::Disconnect},
      {"without the slash", {"disconnect"}, Command::Open},
      {"with two dashes", {"--disconnect"}, Command::Open},
      {"a longer word", {"/disconnected"}, Command::Open},
      {"a shorter word", {"/disconnec"}, Command::Open},
      {"with a trailing space", {"/disconnect "}, Command::Open},
      {"with a word after it", {"/disconnect", "now"}, Command::BadArguments},
      {"with another switch after it", {"/disconnect", "/S"}, Command::BadArguments},
      {"after another argument", {"x", "/disconnect"}, Command::BadArguments},
      {"with an empty argument", {"-disconnect", ""}, Command::BadArguments},
      {"twice", {"/disconnect", "-DISCONNECT"}, Command::BadArguments},
      {"close", {"/close"}, Command::Close},
      {"close with a dash in capitals", {"-CLOSE"}, Command::Close},
      {"close without the slash", {"close"}, Command::Open},
      {"close with a word after it", {"/close", "now"}, Command::BadArguments},
      {"close and disconnect", {"/close", "/disconnect"}, Command::BadArguments},
      {"tray", {"/tray"}, Command::Tray},
      {"tray with a dash in capitals", {"-TRAY"}, Command::Tray},
      {"tray without the slash", {"tray"}, Command::Open},
      {"tray with a word after it", {"/tray", "now"}, Command::BadArguments},
      {"tray and close", {"/tray", "/close"}, Command::BadArguments},
      {"tray twice", {"/tray", "/tray"}, Command::BadArguments},
      {"a slash alone", {"/"}, Command::Open},
      {"an empty argument", {""}, Command::Open},
      {"something else", {"/S"}, Command::Open},
      {"two other arguments", {"/S", "now"}, Command::Open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commandFrom(c.arguments), c.expected);
  }
}

}  // namespace
