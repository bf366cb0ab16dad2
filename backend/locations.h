#pragma once
// The locations file: the list of locations the directory answers with.

#include <string>

#include <nlohmann/json.hpp>

// What a locations file held, or why it can't be used.
struct Locations {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();  // the location records, in file order
  std::string error;                                 // "" when servers holds the file's list
};

// Reads the locations file at path: a JSON array of location objects whose
// members flag, country, city and host are strings, port a whole number and
// coming_soon true or false. Any of them may be absent; other members are kept
// as they are. The error names the file and the fault.
Locations loadLocations(const std::string& path);
