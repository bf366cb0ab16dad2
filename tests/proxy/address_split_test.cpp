// An address the switch wrote, taken apart again for the watch's checks: the
// same rules as goConnect's, and nothing that wraps round.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxy/address.h"

namespace {

// Each case goes out through proxyAddress and back through splitProxyAddress, so the two must
// agree. The host keeps its brackets: "[2001:db8::5]" with port 1 must not come back as
// "2001:db8::5".
TEST(SplitProxyAddress, GivesBackTheHostAndPortProxyAddressJoined) {
  struct Case {
    const char* name;
    std::string host;
    int64_t port;
  } cases[] = {
      {"IPv4", "10.0.0.5", 81},
      {"a name, the highest port", "de1.proxy.example", 65535},
      {"bracketed IPv6, the lowest port", "[2001:db8::5]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ProxyHostPort> split = splitProxyAddress(proxyAddress(c.host, c.port));
    // Asserted, not expected: the next two lines read through the optional, which must hold a
    // value.
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

// The long ports catch a parser that narrows before it checks the range: 4294967377 is 2^32 + 81,
// so cut to 32 bits it would pass as port 81. Unbracketed "2001:db8::5" must fail too, though a
// split at its last colon would leave a plausible port 5.
TEST(SplitProxyAddress, RefusesWhatGoConnectWouldNotHaveWritten) {
  struct Case {
    const char* name;
    const char* address;
  } cases[] = {
      {"empty", ""},
      {"no port", "10.0.0.5"},
      {"an empty port", "10.0.0.5:"},
      {"port 0", "10.0.0.5:0"},
      {"past 65535", "10.0.0.5:65536"},
      {"a port that wraps round 16 bits to 81", "10.0.0.5:65617"},
      {"a port past 32 bits", "10.0.0.5:4294967377"},
      {"a sign", "10.0.0.5:+81"},
      {"white space", "10.0.0.5: 81"},
      {"an empty host", ":81"},
      {"unbracketed IPv6", "2001:db8::5"},
      {"a second proxy", "10.0.0.5:81;https=evil:1"},
      {"a per-scheme entry", "http=10.0.0.5:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(splitProxyAddress(c.address).has_value());
  }
}

}  // namespace
