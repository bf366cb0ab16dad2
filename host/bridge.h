#pragma once
// The three functions the control page calls. Each runs on the window's
// thread; failures come back as a message text for the page, "" is success.

#include <cstdint>
#include <map>
#include <string>

// The installation identifier and the connection label, as "install_id" and "connected".
std::map<std::string, std::string> goState();

// Points the system proxy at host:port and remembers label as the connection.
std::string goConnect(const std::string& host, int64_t port, const std::string& label);

// Puts the user's own proxy setting back.
std::string goDisconnect();
