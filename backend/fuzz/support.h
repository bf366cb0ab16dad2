#pragma once
// What both fuzz targets of the backend's request handling share: a
// directory to answer from, and the output a connection would send.

#include <nlohmann/json.hpp>
#include <string>

#include "backend/exchange.h"
#include "backend/routes.h"

// A directory of three locations, one of them larger than the output
// copies, so that its replies are shared as the real list's are.
inline const Directory& fuzzDirectory() {
  static const Directory directory(nlohmann::ordered_json::parse(
      R"([{"flag": "x", "country": "Germany", "city": "Frankfurt", "host": "127.0.0.3", "port": 8888},
          {"country": "Japan", "coming_soon": true},
          {"note": ")" + std::string(20000, 'n') + R"("}])"));
  return directory;
}

inline const std::string& fuzzCaller() {
  static const std::string address = "127.0.0.5";
  return address;
}

// Takes up to most bytes off the start of output, as a socket would, and
// appends them to sent.
inline void takeOutput(Output& output, std::string& sent, size_t most = SIZE_MAX) {
  while (!output.empty() && most > 0) {
    std::string_view piece = output.front();
    size_t taken = std::min(piece.size(), most);
    sent.append(piece.substr(0, taken));
    output.consume(taken, 4096);
    most -= taken;
  }
}
