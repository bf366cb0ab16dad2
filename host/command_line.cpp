#include "host/command_line.h"

#include <algorithm>
#include <string_view>

#include "text/ascii.h"

namespace {

bool isDisconnectSwitch(const std::string& argument) {
  return equalIgnoringAsciiCase(argument, "/disconnect") || equalIgnoringAsciiCase(argument, "-disconnect");
}

}  // namespace

Command commandFrom(const std::vector<std::string>& arguments) {
  if (std::none_of(arguments.begin(), arguments.end(), isDisconnectSwitch)) return Command::Open;
  return arguments.size() == 1 ? Command::Disconnect : Command::BadArguments;
}
