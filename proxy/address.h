#pragma once
// What goConnect accepts as a location's proxy host and port. The address ends
// up in the system-wide ProxyServer value, whose own syntax gives meaning to
// characters such as ";", "=" and "/", so a host is only a plain host name, an
// IPv4 address or a bracketed IPv6 literal.

#include <cstdint>
#include <string>
#include <string_view>

bool isProxyHost(std::string_view host);
bool isProxyPort(int64_t port);

// The host, a colon and the port in decimal.
std::string proxyAddress(std::string_view host, int64_t port);
