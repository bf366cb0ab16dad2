// Bytes as hexadecimal digits and back, as the settings file and the bind
// protocol's escapes read them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/hex.h"

namespace {

using namespace std::string_literals;

// Each row is checked in both directions. The NUL row needs the s suffix, since a string made from
// a plain literal would end at the zero byte and be empty.
TEST(Hex, BytesRoundTripAsLowerCaseDigits) {
  const struct {
    const char* name;
    std::string bytes;
    std::string hex;
  } cases[] = {
      {"empty", "", ""},
      {"NUL", "\0"s, "00"},
      {"high nibble first", "\x1f", "1f"},
      {"every nibble", "\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
      {"highest byte", "\xff", "ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexOf(c.bytes), c.hex);
    // Nothing isn't equal to an empty string, so the empty row also demands that no digits decode
    // to no bytes.
    EXPECT_EQ(bytesOfHex(c.hex), c.bytes);
  }
}

// One bad character or an odd count voids the whole text: "abc" gives nothing, not the byte of
// "ab".
TEST(Hex, DigitsReadInEitherCaseAndNothingElse) {
  const struct {
    const char* name;
    std::string hex;
    std::optional<std::string> bytes;
  } cases[] = {
      {"upper case", "ABCDEF", "\xab\xcd\xef"},
      {"mixed case", "aB", "\xab"},
      {"odd number of digits", "abc", std::nullopt},
      {"one digit", "a", std::nullopt},
      {"letter past f", "0g", std::nullopt},
      {"sign", "+1", std::nullopt},
      {"space", "a ", std::nullopt},
      {"NUL", "0\0"s, std::nullopt},
      {"non-ASCII", "\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesOfHex(c.hex), c.bytes);
  }
}

}  // namespace
