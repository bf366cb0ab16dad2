#pragma once
// What the program is started to do, read from its command line.

#include <string>
#include <vector>

enum class Command {
  Open,        // open the window, as ever
  Disconnect,  // put the user's own proxy values back, without a window
};

// The command the arguments after the program's name ask for: the one
// argument "/disconnect", in any letter case, is Disconnect; anything else
// opens the window, which reads no arguments.
Command commandFrom(const std::vector<std::string>& arguments);
