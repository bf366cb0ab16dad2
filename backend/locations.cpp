#include "locations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "limits.h"

using json = nlohmann::ordered_json;

namespace {

// Reads the whole file into text; returns the system's reason when it can't,
// or that it is larger than a locations file may be. A file that says it is
// too large is not read at all; one that grows while it is read, or a pipe,
// is read no further than the limit.
std::string readFile(const std::string& path, std::string& text) {
  const std::string tooLarge = "larger than the " + std::to_string(limits::locationsFileBytes / (1024 * 1024)) + " MB a locations file may be";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return "can't read the locations file: " + std::string(std::strerror(errno));
  struct stat status{};
  if (fstat(fileno(file.get()), &status) == 0 && static_cast<uintmax_t>(status.st_size) > limits::locationsFileBytes)
    return tooLarge;
  char buffer[16 * 1024];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, n);
    if (text.size() > limits::locationsFileBytes) return tooLarge;
  }
  if (std::ferror(file.get())) return "can't read the locations file: " + std::string(std::strerror(errno));
  return "";
}

// Collects the parser's description of the first fault in a text that isn't
// JSON; every other event is accepted and dropped.
struct SyntaxFault : json::json_sax_t {
  std::string description;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception& fault) override {
    // what() starts with the library's own "[json.exception.parse_error.101] " tag.
    std::string what = fault.what();
    size_t tagEnd = what.find("] ");
    description = tagEnd == std::string::npos ? what : what.substr(tagEnd + 2);
    return false;
  }
};

// The parser's words for why text is not JSON, e.g. "parse error at line 2, column 5: ...".
std::string syntaxFault(const std::string& text) {
  SyntaxFault fault;
  json::sax_parse(text, &fault);
  return fault.description;
}

// A value's JSON type with its article, as the error messages name it.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_float: return "a number with a fraction or exponent";
    default: return "a number";
  }
}

// The members the page reads from a location record and the JSON type each must have.
struct MemberType {
  const char* name;
  bool (*matches)(const json&);
  const char* expected;
};

constexpr MemberType memberTypes[] = {
    {"flag", [](const json& v) { return v.is_string(); }, "a string"},
    {"country", [](const json& v) { return v.is_string(); }, "a string"},
    {"city", [](const json& v) { return v.is_string(); }, "a string"},
    {"host", [](const json& v) { return v.is_string(); }, "a string"},
    {"port", [](const json& v) { return v.is_number_integer(); }, "a whole number"},
    {"coming_soon", [](const json& v) { return v.is_boolean(); }, "true or false"},
};

// Why the location record at position (1 for the first) can't be listed, or "".
std::string checkLocation(const json& location, size_t position) {
  std::string where = "location " + std::to_string(position);
  if (!location.is_object()) return where + " is " + describe(location) + ", expected an object";
  for (const MemberType& member : memberTypes) {
    auto value = location.find(member.name);
    if (value != location.end() && !member.matches(*value))
      return where + ": \"" + member.name + "\" is " + describe(*value) + ", expected " + member.expected;
  }
  return "";
}

// How deep arrays and objects may nest in a locations file: far more than any
// list of location records needs, and shallow enough that copying and writing
// out the list, which recurse once a level, stay well inside the stack.
constexpr int maxDepth = 100;

// How deep arrays and objects nest in text, read in one pass that skips
// over strings: a text nested deeper than maxDepth is never handed to the
// parser, so a hostile file can't overflow the stack. A text that isn't JSON
// gets a depth all the same, and the parser's complaint after it.
int nestingDepth(const std::string& text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Locations loadLocations(const std::string& path) {
  Locations result;
  std::string text;
  std::string fault = readFile(path, text);
  if (!fault.empty()) {
    result.error = path + ": " + fault;
    return result;
  }
  if (nestingDepth(text) > maxDepth) {
    result.error = path + ": arrays and objects nested more than " + std::to_string(maxDepth) + " deep";
    return result;
  }
  json list = json::parse(text, nullptr, false);
  if (list.is_discarded()) {
    result.error = path + ": not JSON: " + syntaxFault(text);
    return result;
  }
  if (!list.is_array()) {
    result.error = path + ": expected a JSON array of location records, found " + describe(list);
    return result;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    fault = checkLocation(list[i], i + 1);
    if (!fault.empty()) {
      result.error = path + ": " + fault;
      return result;
    }
  }
  result.servers = std::move(list);
  return result;
}
