#pragma once
// What the program is started to do, read from its command line.

#include <string>
#include <vector>

enum class Command {
  Open,          // open the window, as ever
  Disconnect,    // put the user's own proxy values back, without a window
  BadArguments,  // the disconnect switch with something else: do neither
};

// The command the arguments after the program's name ask for. The disconnect
// switch is "/disconnect" or "-disconnect" in any letter case: alone it is
// Disconnect, with any other argument BadArguments, so a mistyped uninstall
// line is never taken for a start. Arguments without it open the window,
// which reads none.
Command commandFrom(const std::vector<std::string>& arguments);
