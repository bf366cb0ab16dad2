// Which hosts and ports goConnect lets into the system-wide ProxyServer value,
// and the address it writes there.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "proxy/address.h"

namespace {

// Joins the copies with the separator put in front of each one but the first, so none trails:
// three copies of "a" with "." give "a.a.a". With times at zero or below the loop never runs and
// the text is empty.
std::string repeated(const std::string& part, int times, const std::string& separator = "") {
  std::string text;
  // One arm of the conditional is a std::string, so the literal "" converts to one too and the +
  // joins text.
  for (int i = 0; i < times; ++i) text += (i ? separator : "") + part;
  return text;
}

// A DNS label holds at most 63 characters. This one sits exactly on that limit, and the refused
// case of 64 lies one past it. It must stay above name253, which is built from it when the program
// starts.
const std::string label63(63, 'a');
// Four labels of 63 and one of 61, with the dots: 253 characters.
const std::string name253 = repeated(label63, 3, ".") + "." + std::string(61, 'b');

TEST(ProxyAddress, AcceptsPlainNamesIPv4AndBracketedIPv6) {
  struct Case {
    const char* name;
    std::string host;
  } cases[] = {
      {"one letter", "a"},
      {"single label", "localhost"},
      {"dotted name", "proxy-1.de.example.com"},
      {"upper case and digits", "DE1.Example.NET"},
      {"label starting with a digit", "1proxy.example"},
      {"punycode", "xn--mnchen-3ya.example"},
      {"a label that starts like hex", "0xproxy.example"},
      {"a hex-looking label beside a name", "0x7f.example"},
      {"a label of hex letters", "cafe.example"},
      {"a name of hex letters alone", "beef"},
      {"0x and letters past f", "0x7g.0.0.1"},
      {"label of 63", label63 + ".example"},
      {"name of 253", name253},
      {"IPv4", "10.0.0.5"},
      {"IPv4 zeros", "0.0.0.0"},
      {"IPv4 highest", "255.255.255.255"},
      {"IPv6 full", "[2001:0db8:0000:0000:0000:ff00:0042:8329]"},
      {"IPv6 full short groups", "[2001:db8:0:0:0:0:0:1]"},
      {"IPv6 compressed", "[2001:db8::1]"},
      {"IPv6 compressed upper case", "[2001:DB8::ABCD]"},
      {"IPv6 loopback", "[::1]"},
      {"IPv6 unspecified", "[::]"},
      {"IPv6 gap at the end", "[1:2:3:4:5:6:7::]"},
      {"IPv6 gap at the start", "[::2:3:4:5:6:7:8]"},
      {"IPv6 gap in the middle", "[1:2:3::6:7:8]"},
      {"IPv6 with embedded IPv4", "[::ffff:10.0.0.5]"},
      {"IPv6 full with embedded IPv4", "[1:2:3:4:5:6:192.0.2.33]"},
      {"IPv6 compressed with embedded IPv4", "[64:ff9b::192.0.2.33]"},
  };
  for (const Case& c : cases) {
    // The trace names the case in a failure, and EXPECT rather than ASSERT lets the cases after it
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isProxyHost(c.host)) << c.host;
  }
}

TEST(ProxyAddress, RefusesWhatCouldChangeTheProxySettingsMeaning) {
  using namespace std::string_literals;
  struct Case {
    // Needed beside the host because some hosts are empty or hold control characters, which a
    // failure message wouldn't show clearly.
    const char* name;
    // A std::string keeps its own length, so "a\0b"s arrives as three characters. As a plain C
    // string it would end at the NUL and become "a", which is a valid host.
    std::string host;
  } cases[] = {
      {"empty", ""},
      {"semicolon", "a;b"},
      {"a second proxy", "10.0.0.5:81;https=evil"},
      {"equals", "http=evil"},
      {"slash", "a/b"},
      {"backslash", "a\\b"},
      {"space inside", "a b"},
      {"space before", " a"},
      {"space after", "a "},
      {"tab", "a\tb"},
      {"line break", "a\nb"},
      {"NUL", "a\0b"s},
      {"control character", "a\x01"},
      {"DEL", "a\x7f"},
      {"URL", "http://x"},
      {"host with port", "a:b"},
      {"IPv4 with port", "10.0.0.5:81"},
      {"at sign", "user@host"},
      {"percent", "a%20b"},
      {"comma", "a,b"},
      {"non-ASCII", "m\xc3\xbcnchen.example"},
      {"unbracketed IPv6", "2001:db8::1"},
      {"unbracketed IPv6 loopback", "::1"},
      {"IPv4 part too large", "999.1.1.1"},
      {"IPv4 part 256", "10.0.0.256"},
      {"IPv4 three parts", "10.0.5"},
      {"IPv4 five parts", "1.2.3.4.5"},
      {"IPv4 empty part", "10..0.5"},
      {"IPv4 long part", "0010.0.0.5"},
      {"IPv4 leading zero", "010.0.0.5"},
      {"IPv4 leading zero in the last part", "10.0.0.05"},
      {"IPv4 part of two zeros", "10.00.0.5"},
      {"embedded IPv4 with a leading zero", "[::ffff:10.0.0.010]"},
      {"digits only", "12345"},
      {"IPv4 of two parts", "127.1"},
      {"IPv4 as one hex number", "0x7f000001"},
      {"IPv4 as one hex number, upper case", "0X7F000001"},
      {"IPv4 of a hex part and a decimal one", "0x7f.1"},
      {"IPv4 with a hex first part", "0x7f.0.0.1"},
      {"IPv4 with a hex last part", "127.0.0.0x1"},
      {"IPv4 all hex", "0x7f.0x0.0x0.0x1"},
      {"IPv4 hex prefix without digits", "0x.0.0.1"},
      {"IPv4 as one octal number", "017700000001"},
      {"IPv4 with an octal part", "0177.0.0.1"},
      {"IPv4 hex and octal", "0x7f.00.01"},
      {"five parts with hex", "0x1.2.3.4.5"},
      {"label starting with a hyphen", "-proxy.example"},
      {"label ending with a hyphen", "proxy-.example"},
      {"hyphen only", "-"},
      {"empty label", "a..b"},
      {"leading dot", ".example"},
      {"trailing dot", "example."},
      {"dot only", "."},
      {"label of 64", std::string(64, 'a') + ".example"},
      {"name of 254", name253 + "b"},
      {"empty brackets", "[]"},
      {"brackets around a name", "[localhost]"},
      {"brackets around IPv4", "[10.0.0.5]"},
      {"bracket not closed", "[2001:db8::1"},
      {"bracket not opened", "2001:db8::1]"},
      {"bracketed IPv6 with port", "[::1]:81"},
      {"text after the bracket", "[::1]x"},
      {"two gaps", "[1::2::3]"},
      {"three colons", "[:::]"},
      {"colon at the start", "[:1:2:3:4:5:6:7]"},
      {"colon at the end", "[1:2:3:4:5:6:7:]"},
      {"nine groups", "[1:2:3:4:5:6:7:8:9]"},
      {"seven groups", "[1:2:3:4:5:6:7]"},
      {"gap with eight groups", "[1:2:3:4::5:6:7:8]"},
      {"group of five digits", "[12345::1]"},
      {"not hex", "[g::1]"},
      {"zone index", "[fe80::1%eth0]"},
      {"semicolon inside brackets", "[::1;a=b]"},
      {"embedded IPv4 not last", "[::10.0.0.5:1]"},
      {"embedded IPv4 twice", "[::10.0.0.5:10.0.0.5]"},
      {"embedded IPv4 first and last", "[1.2.3.4:0:0:0:0:1.2.3.4]"},
      {"embedded IPv4 too large", "[::ffff:999.0.0.1]"},
      {"embedded IPv4 too short", "[::ffff:10.0.5]"},
      {"embedded IPv4 past eight groups", "[1:2:3:4:5:6:7:10.0.0.5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(isProxyHost(c.host)) << c.host;
  }
}

TEST(ProxyAddress, PortsRunFromOneTo65535) {
  struct Case {
    // As wide as the values under test, so that none is cut down before the check sees it. The
    // case with bit 32 set is 4294967377, which would turn into the valid port 81 if narrowed to
    // 32 bits, and 65536 would turn into 0 in 16 bits.
    int64_t port;
    bool accepted;
  } cases[] = {
      {0, false},
      {-5, false},
      {-1, false},
      {65536, false},
      {std::numeric_limits<int64_t>::min(), false},
      {std::numeric_limits<int64_t>::max(), false},
      {int64_t(1) << 32 | 81, false},  // 81 in the low half only
      {1, true},
      {81, true},
      {65535, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(isProxyPort(c.port), c.accepted);
  }
}

// The address is put together without a range check: ports 0 and -5 come out as "a:0" and "a:-5",
// though isProxyPort refuses both. A caller has to check host and port itself before using the
// result. An IPv6 host brings its own brackets, which keep its colons apart from the one before
// the port.
TEST(ProxyAddress, TheAddressIsHostColonPortInDecimal) {
  struct Case {
    std::string host;
    int64_t port;
    std::string address;
  } cases[] = {
      {"10.0.0.5", 81, "10.0.0.5:81"},
      {"proxy.example", 65535, "proxy.example:65535"},
      {"[2001:db8::1]", 1, "[2001:db8::1]:1"},
      {"a", 0, "a:0"},
      {"a", -5, "a:-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(proxyAddress(c.host, c.port), c.address);
  }
}

}  // namespace
