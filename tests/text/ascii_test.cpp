// Only the letters A to Z fold: a name in another script, or a byte that some
// locale takes for a letter, stays as it is.

#include <gtest/gtest.h>

#include <string_view>

#include "text/ascii.h"

namespace {

struct Case {
  const char* name;
  std::string_view text;
  std::string_view other;
  bool equal;
  bool startsWith;
};

TEST(Ascii, OnlyTheLettersAToZFold) {
  const Case cases[] = {
      {"same text", "install_id", "install_id", true, true},
      {"other case", "/DisConnect", "/disconnect", true, true},
      {"digits and signs stay", "<LOCAL>;127.0.0.1", "<local>;127.0.0.1", true, true},
      {"a longer text", "<meta name", "<meta", false, true},
      {"a shorter text", "<me", "<meta", false, false},
      {"empty", "", "", true, true},
      {"UTF-8 letters don't fold", "\xC3\x89tat", "\xC3\xA9tat", false, false},
      {"Latin-1 bytes don't fold", "\xC9", "\xE9", false, false},
      {"the signs just past Z and a", "[", "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalIgnoringAsciiCase(c.text, c.other), c.equal);
    EXPECT_EQ(equalIgnoringAsciiCase(c.other, c.text), c.equal);
    EXPECT_EQ(startsWithIgnoringAsciiCase(c.text, c.other), c.startsWith);
  }
}

}  // namespace
