#include "settings/config.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Escapes that the JSON writer doesn't make itself; these characters can only
// stand inside strings, since every member name is fixed and plain.
constexpr std::pair<std::string_view, std::string_view> extraEscapes[] = {
    {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
    {"\u2028", "\\u2028"}, {"\u2029", "\\u2029"},
};

std::string escapeExtra(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (auto [from, to] : extraEscapes) {
      if (text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The member for a field: the exact name first, else the first that differs
// only in letter case. Null counts as absent.
const Json* member(const Json& object, std::string_view name) {
  auto exact = object.find(name);
  if (exact != object.end()) return exact->is_null() ? nullptr : &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalIgnoringCase(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

void readText(const Json& object, std::string_view name, std::string& field) {
  if (const Json* value = member(object, name); value && value->is_string()) field = value->get<std::string>();
}

void readFlag(const Json& object, std::string_view name, bool& field) {
  if (const Json* value = member(object, name); value && value->is_boolean()) field = value->get<bool>();
}

// Only whole numbers from 0 to 4294967295: a fraction, a negative number or a
// larger one doesn't fit and is skipped.
void readUint32(const Json& object, std::string_view name, uint32_t& field) {
  const Json* value = member(object, name);
  if (!value || !value->is_number_integer()) return;
  if (value->is_number_unsigned()) {
    auto number = value->get<uint64_t>();
    if (number <= std::numeric_limits<uint32_t>::max()) field = uint32_t(number);
  }
}

}  // namespace

std::string encodeConfig(const Config& config) {
  Json object;
  object["install_id"] = config.InstallID;
  object["prev_enable"] = config.PrevEnable;
  object["prev_server"] = config.PrevServer;
  object["has_prev"] = config.HasPrev;
  object["connected"] = config.Connected;
  return escapeExtra(object.dump(2, ' ', false, Json::error_handler_t::replace));
}

bool decodeConfig(std::string_view text, Config& config) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return false;
  if (!value.is_object()) return true;
  readText(value, "install_id", config.InstallID);
  readUint32(value, "prev_enable", config.PrevEnable);
  readText(value, "prev_server", config.PrevServer);
  readFlag(value, "has_prev", config.HasPrev);
  readText(value, "connected", config.Connected);
  return true;
}
