#pragma once
// What goConnect accepts as a location's proxy host and port. The address ends
// up in the system-wide ProxyServer value, whose own syntax gives meaning to
// characters such as ";", "=" and "/", so a host is only a plain host name, an
// IPv4 address or a bracketed IPv6 literal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

bool isProxyHost(std::string_view host);
bool isProxyPort(int64_t port);

// The host, a colon and the port in decimal.
std::string proxyAddress(std::string_view host, int64_t port);

// An address proxyAddress made, taken apart again: the host and the port,
// each as isProxyHost and isProxyPort accept them, the port in plain decimal;
// nothing for any other text.
struct ProxyHostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<ProxyHostPort> splitProxyAddress(std::string_view address);
