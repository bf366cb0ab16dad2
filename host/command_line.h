#pragma once
// What the program is started to do, read from its command line.

#include <string>
#include <vector>

enum class Command {
  Open,          // open the window, as ever
  Disconnect,    // put the user's own proxy values back, without a window
  Close,         // close the running copy, without a window
  Tray,          // start into the notification area, the window closed until the user opens it
  BadArguments,  // a switch with something else: do nothing
};

// The command the arguments after the program's name ask for. The switches
// are "/disconnect", "/close" and "/tray", or with "-" for "/", in any letter case:
// alone each is its command, with any other argument BadArguments, so a
// mistyped uninstall line is never taken for a start. Arguments without
// any of them open the window, which reads none.
Command commandFrom(const std::vector<std::string>& arguments);
