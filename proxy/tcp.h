#pragma once
// TCP connections as the location check needs them, with the platform's
// socket calls below these few plain functions. Every call that waits ends by
// the deadline it is given.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Deadline = std::chrono::steady_clock::time_point;

// A socket, or none.
using TcpSocket = intptr_t;
inline constexpr TcpSocket noTcpSocket = -1;

// One address of a name: its socket address, port included, as the
// platform's socket calls take it.
struct TcpAddress {
  int family = 0;
  std::string bytes;
};
using TcpAddresses = std::vector<TcpAddress>;

// The platform's lookup of host, as long as it takes: the addresses in the
// order to try them, none when the name isn't found.
TcpAddresses lookUpAddresses(const std::string& host, uint16_t port);

// The address host names when it is an address literal, found without asking
// anyone; none for a name.
TcpAddresses lookUpLiteral(const std::string& host, uint16_t port);

// How tcpConnect looks a name up: lookUpAddresses. The program never changes
// it; a test puts a lookup of its own here (one that never answers, a name
// with an address that never connects).
extern TcpAddresses (*tcpLookUp)(const std::string& host, uint16_t port);

// The most lookups that run at once. A lookup the check stopped waiting for
// goes on until the platform gives up on it; a check of a name still being
// looked up waits for that lookup instead of starting another.
inline constexpr size_t tcpLookupsAtOnce = 8;

// How many lookups run now, the ones no check waits for any more included.
size_t tcpLookupsUnderWay();

// Waits until no lookup runs, or until the deadline: whether none does.
bool tcpLookupsEnded(Deadline until);

// Looks host up and connects to one of its addresses, all by the deadline:
// the addresses in turn, the next one started when those under way haven't
// connected within their share of the time left; the first to connect is
// the connection. noTcpSocket when none did.
TcpSocket tcpConnect(const std::string& host, uint16_t port, Deadline deadline);

// A connection set-up to address, started and not waited for; noTcpSocket
// when it failed at once.
TcpSocket tcpStartConnect(const TcpAddress& address);

// The first of the sockets whose set-up is under way to settle, and whether
// it connected; nothing when none had by `until`.
struct TcpSettled {
  size_t index = 0;
  bool connected = false;
};
std::optional<TcpSettled> tcpWaitForConnect(const std::vector<TcpSocket>& sockets, Deadline until);

// Sends all of data; false on an error or at the deadline.
bool tcpSend(TcpSocket socket, std::string_view data, Deadline deadline);

// What arrives next, at most `most` bytes: "" when the other side closed the
// connection, nothing on an error or at the deadline.
std::optional<std::string> tcpReceive(TcpSocket socket, size_t most, Deadline deadline);

void tcpClose(TcpSocket socket);
