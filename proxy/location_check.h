#pragma once
// Whether a location's proxy answers, asked before the system proxy is
// pointed at it: a TCP connection to host:port, a minimal HTTP request and an
// HTTP status line in reply, all within a few seconds. This is the one
// network connection the program itself makes; the page's requests are the
// browser control's.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// How long a location has to answer, the connection included.
inline constexpr std::chrono::milliseconds locationAnswerTime{3000};

enum class LocationAnswer {
  Http,          // it answered with an HTTP status line
  NoConnection,  // nothing took the connection: no such host, a refused port, no route
  Silent,        // it took the connection, then said nothing in time or closed it
  NotHttp,       // it answered something other than an HTTP status line
};

// Asks the proxy at host:port the one request and reads the start of its reply.
LocationAnswer checkLocation(const std::string& host, uint16_t port,
                             std::chrono::milliseconds within = locationAnswerTime);

// Whether a reply starts as an HTTP status line does: "HTTP/", a version
// digit, ".", a digit, a space and a three-digit status.
bool startsWithStatusLine(std::string_view reply);
