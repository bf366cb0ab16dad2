#pragma once
// The three functions the control page calls. Each runs on the window's
// thread; failures come back as a message text for the page, "" is success.
// A settings file that couldn't be read at the start is read again at each,
// and one a save failed to update is saved again.

#include <cstdint>
#include <map>
#include <string>

// The installation identifier and the connection label, as "install_id" and "connected".
std::map<std::string, std::string> goState();

// Points the system proxy at host:port and remembers label as the connection.
// When the label can't be saved the switch is undone: the program stays
// connected only on a record that says so.
std::string goConnect(const std::string& host, int64_t port, const std::string& label);

// Puts the user's own proxy setting back, and says so when the record of it
// couldn't be saved.
std::string goDisconnect();
