#pragma once
// A TCP connection as the location check needs one, with the platform's
// socket calls below these few plain functions. Every call ends by the
// deadline it is given.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Deadline = std::chrono::steady_clock::time_point;

// A connected socket, or none.
using TcpSocket = intptr_t;
inline constexpr TcpSocket noTcpSocket = -1;

// Looks host up and connects to the first of its addresses that takes the
// connection; noTcpSocket when none did by the deadline.
TcpSocket tcpConnect(const std::string& host, uint16_t port, Deadline deadline);

// Sends all of data; false on an error or at the deadline.
bool tcpSend(TcpSocket socket, std::string_view data, Deadline deadline);

// What arrives next, at most `most` bytes: "" when the other side closed the
// connection, nothing on an error or at the deadline.
std::optional<std::string> tcpReceive(TcpSocket socket, size_t most, Deadline deadline);

void tcpClose(TcpSocket socket);
