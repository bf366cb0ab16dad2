#pragma once
// Whether a location's proxy forwards HTTPS, asked before the system proxy is
// pointed at it: through a TCP connection to host:port, a request for a
// tunnel to the location directory (the host the control page lists
// locations from) and a 2xx status line in reply, all within a few seconds,
// the name lookup included. The tunnel is closed unused. This is the one
// network connection the program itself makes; the page's requests are the
// browser control's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How long a location has to answer, the lookup and the connection included.
inline constexpr std::chrono::milliseconds locationAnswerTime{3000};

enum class LocationAnswer {
  Forwards,       // it opened the tunnel: a 2xx status
  WantsPassword,  // 407: it forwards only for a user who signs in
  Refuses,        // any other status: it won't or can't open the tunnel
  NoConnection,   // nothing took the connection: no such host, a refused port, no route, no answer in time
  Silent,         // it took the connection, then said nothing in time or closed it
  NotHttp,        // it answered something other than an HTTP/1 status line
};

// Asks the proxy at host:port for the tunnel and reads its reply's status line.
LocationAnswer checkLocation(const std::string& host, uint16_t port,
                             std::chrono::milliseconds within = locationAnswerTime);

// The same check, and how long it took: from its start, the lookup
// included, until the final status line had come whole. `took` is the time
// to the answer whatever it was; for a location that doesn't forward it says
// only when the check gave up.
struct TimedLocationAnswer {
  LocationAnswer answer = LocationAnswer::NoConnection;
  std::chrono::milliseconds took{0};
};
TimedLocationAnswer timeLocation(const std::string& host, uint16_t port,
                                 std::chrono::milliseconds within = locationAnswerTime);

// The request the check sends: a CONNECT to the directory's host and port.
std::string_view tunnelRequest();

// The status code of one line of a reply, its line end taken off, when it is
// an HTTP/1 status line: "HTTP/1.", a digit, a space, exactly three digits,
// then a space (and the reason, which may be anything) or the line's end.
std::optional<int> statusOfLine(std::string_view line);
