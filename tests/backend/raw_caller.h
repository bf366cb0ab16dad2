#pragma once
// A caller of the backend over a bare TCP socket, for requests no HTTP
// client library would send, and the backend's memory as the system counts it.

#include <sys/types.h>

#include <chrono>
#include <string>

// A guard against a stuck test run, not a measure of speed.
constexpr auto hangGuard = std::chrono::seconds(30);

// A socket from the address from connected to the backend at 127.0.0.2:port, or -1.
int connectFrom(const char* from, int port);

// Sends all of text on sock; false when the connection would not take it.
bool sendAll(int sock, const std::string& text);

// One whole reply read from sock, headers and the body their Content-Length
// announces, or what came before the connection ended.
std::string readReply(int sock);

// Everything sock receives until the other end closes it, or until the hang guard.
std::string readToEnd(int sock);

// Waits until the backend at port takes no more connections; false if it still does at the hang guard.
bool refusesConnections(int port);

// A figure of /proc/PID/status in kB, such as VmRSS or VmHWM; -1 when it can't be read.
long memoryKb(pid_t pid, const std::string& field);
