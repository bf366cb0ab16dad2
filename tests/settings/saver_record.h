#pragma once
// What the settings saver writes in each round, for the crash-safety test to
// recognise a complete record.

#include <string>

// A label of one repeated letter whose length and letter follow from the
// round, so a record mixed from two saves, or cut short, doesn't match.
inline std::string saverLabel(unsigned round) {
  return std::string(1000 + (round * 7919) % 200000, char('a' + round % 26));
}
