#include "host/command_line.h"

#include <algorithm>
#include <string_view>

namespace {

bool sameLetters(std::string_view text, std::string_view lowerCase) {
  return std::equal(text.begin(), text.end(), lowerCase.begin(), lowerCase.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  });
}

bool isDisconnectSwitch(const std::string& argument) {
  return sameLetters(argument, "/disconnect") || sameLetters(argument, "-disconnect");
}

}  // namespace

Command commandFrom(const std::vector<std::string>& arguments) {
  if (std::none_of(arguments.begin(), arguments.end(), isDisconnectSwitch)) return Command::Open;
  return arguments.size() == 1 ? Command::Disconnect : Command::BadArguments;
}
