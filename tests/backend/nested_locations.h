#pragma once
// Locations files nested as deep as a test needs.

#include <string>

// A locations file of one record whose member "load" wraps null in open and
// close so often that arrays and objects nest depth levels deep in all, the
// list and the record included.
inline std::string nestedLocations(int depth, const std::string& open, const std::string& close) {
  std::string member;
  for (int level = 2; level < depth; ++level) member += open;
  member += "null";
  for (int level = 2; level < depth; ++level) member += close;
  return R"([{"load": )" + member + "}]";
}
