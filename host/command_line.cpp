#include "host/command_line.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "text/ascii.h"

namespace {

// The switch's name without its "/" or "-"; "" for an argument that isn't one.
std::string_view switchName(std::string_view argument) {
  if (argument.empty() || (argument.front() != '/' && argument.front() != '-')) return {};
  argument.remove_prefix(1);
  for (std::string_view name : {"disconnect", "close", "tray"}) {
    if (equalIgnoringAsciiCase(argument, name)) return name;
  }
  return {};
}

}  // namespace

Command commandFrom(const std::vector<std::string>& arguments) {
  auto isSwitch = [](const std::string& argument) { return !switchName(argument).empty(); };
  if (std::none_of(arguments.begin(), arguments.end(), isSwitch)) return Command::Open;
  if (arguments.size() != 1) return Command::BadArguments;
  const std::string_view name = switchName(arguments[0]);
  if (name == "close") return Command::Close;
  if (name == "tray") return Command::Tray;
  return Command::Disconnect;
}
