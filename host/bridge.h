#pragma once
// The three functions the control page calls. The window runs them one at a
// time, in the order the page called them, on a thread of their own, which is
// the settings record's only user while the window is open; failures come
// back as a message text for the page, "" is success. A settings file that
// couldn't be read at the start is read again at each, and one a save failed
// to update is saved again.

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "proxy/location_check.h"

// The installation identifier and the connection label, as "install_id" and
// "connected". It may run beside a connect or a disconnect, and then answers
// as they were when that call began.
std::map<std::string, std::string> goState();

// Points the system proxy at host:port and remembers label as the connection,
// once the location's proxy has answered; a location that doesn't answer
// switches nothing. When the label can't be saved the switch is undone: the
// program stays connected only on a record that says so.
std::string goConnect(const std::string& host, int64_t port, const std::string& label);

// Puts the user's own proxy setting back, and says so when the record of it
// couldn't be saved.
std::string goDisconnect();

// How goConnect asks whether a location answers: checkLocation. The program
// never changes it; a test of what comes after the check puts a stand-in here
// instead of a proxy at every address it names.
extern LocationAnswer (*locationCheck)(const std::string& host, uint16_t port, std::chrono::milliseconds within);

// Stopped once the window starts closing (main hands it the window's): a
// connect that hasn't switched by then switches nothing.
extern std::stop_token windowClosing;
