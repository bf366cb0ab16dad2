#include "host/location_times.h"

#include "proxy/address.h"
#include "proxy/location_check.h"

CallResult locationTime(const std::string& host, int64_t port) {
  if (!isProxyHost(host)) return {false, {}, "argument 1 must be a location's host name or address"};
  if (!isProxyPort(port)) return {false, {}, "argument 2 must be a port from 1 to 65535"};
  TimedLocationAnswer timed = timeLocation(host, uint16_t(port));
  int64_t answer = timed.answer == LocationAnswer::Forwards ? int64_t(timed.took.count()) : locationDoesNotForward;
  return {true, answer, {}};
}
