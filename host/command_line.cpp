#include "host/command_line.h"

#include <algorithm>
#include <string_view>

namespace {

bool sameLetters(std::string_view text, std::string_view lowerCase) {
  return std::equal(text.begin(), text.end(), lowerCase.begin(), lowerCase.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

Command commandFrom(const std::vector<std::string>& arguments) {
  if (arguments.size() == 1 && sameLetters(arguments[0], "/disconnect")) return Command::Disconnect;
  return Command::Open;
}
