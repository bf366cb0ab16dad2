#pragma once
// Every bound the backend puts on its callers and on itself, in one place.
// Each one that a caller can run into ends in a status code or a closed
// connection, never in memory or a thread held for as long as it likes.

#include <chrono>
#include <cstddef>

namespace limits {

using namespace std::chrono_literals;

// The request line, method, target and version: longer gets 414, as nginx's
// large_client_header_buffers has it by default.
constexpr size_t requestLineBytes = 8 * 1024;

// One header field line, and the whole header from the request line to the
// empty line that ends it: larger gets 431.
constexpr size_t headerLineBytes = 8 * 1024;
constexpr size_t headerBytes = 32 * 1024;

// Header fields in one request: more gets 431.
constexpr size_t headerFields = 100;

// The largest body any route takes, as nginx's client_max_body_size. No
// route takes one, so any body is refused with 413, unread.
constexpr size_t bodyBytes = 0;

// How long a request's whole header may take to arrive once its first byte
// came, and a new connection's handshake and first header from its accept:
// a caller that trickles bytes is cut at the end of it. The default of
// --header-timeout.
constexpr auto headerTime = 10s;

// How long a reply may wait for the caller to take any of it.
constexpr auto sendTime = 10s;

// Requests one connection may carry, and how long it may wait for the next
// one, as nginx has them by default.
constexpr size_t requestsPerConnection = 1000;
constexpr auto idleTime = 75s;

// After a refusal that closes the connection, how long what the caller
// still sends is read and dropped, so that closing with unread input, which
// resets the connection, can't destroy the refusal before the caller reads it.
constexpr auto lingerTime = 5s;

// Once asked to stop: the time within which every request already received
// is answered, after which what is still open is closed and the program ends.
constexpr auto stopTime = 10s;

// Once asked to stop, how long a connection waiting for a request may take
// to start one: a request may be on its way, from a caller that has just
// connected or has just read its last reply. It is answered, and its
// connection closed after it.
constexpr auto stopGrace = 1s;

// Once asked to stop, how long connections whose TCP handshake was already
// under way are still accepted, while new handshakes are no longer taken:
// a round trip on the networks callers come from.
constexpr auto handshakeSettle = 250ms;

// Descriptors kept back from connections for everything else the program
// opens: its listening socket, the event loops, the locations file.
constexpr size_t descriptorReserve = 64;

// The largest locations file read, at start or on SIGHUP.
constexpr size_t locationsFileBytes = 10 * 1024 * 1024;

}  // namespace limits
