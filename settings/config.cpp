#include "settings/config.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

namespace {

// Plain JSON values for what decoding keeps; the writer's document keeps its
// members in the order they are set.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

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

// The members of a settings text that can fill the fields, gathered in one
// pass without building the document: for each field, the member of its exact
// name and the first member by position whose name differs only in letter
// case. A name that repeats keeps its first position and its last value, as a
// reader of the whole document sees it. Everything else, and everything nested
// in a member's value, is passed over.
class FieldMembers final : public nlohmann::json_sax<Json> {
 public:
  // The member that fills the field: the exact name first, else the first
  // that differs only in letter case. Null counts as absent.
  const Json* member(std::string_view name) const {
    for (const Candidates& field : fields_) {
      if (field.name != name) continue;
      const Json* found = field.hasExact ? &field.exact : field.otherCaseName ? &field.otherCase : nullptr;
      return found && !found->is_null() ? found : nullptr;
    }
    return nullptr;
  }

  bool null() override { return take(nullptr); }
  bool boolean(bool value) override { return take(value); }
  bool number_integer(number_integer_t value) override { return take(value); }
  bool number_unsigned(number_unsigned_t value) override { return take(value); }
  bool number_float(number_float_t value, const string_t&) override { return take(value); }
  bool string(string_t& value) override { return take(std::move(value)); }
  bool binary(binary_t&) override { return take(Json::array()); }
  // An object or array fills no field: it stands as an empty one, its content unread.
  bool start_object(std::size_t) override { return enter(Json::object()); }
  bool start_array(std::size_t) override { return enter(Json::array()); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(string_t& name) override {
    if (depth_ == 1) slot_ = slotFor(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Candidates {
    std::string_view name;
    bool hasExact = false;
    Json exact;
    std::optional<std::string> otherCaseName;
    Json otherCase;
  };

  Json* slotFor(const std::string& name) {
    for (Candidates& field : fields_) {
      if (name == field.name) {
        field.hasExact = true;
        return &field.exact;
      }
      if (equalIgnoringCase(name, field.name)) {
        if (!field.otherCaseName) field.otherCaseName = name;
        return *field.otherCaseName == name ? &field.otherCase : nullptr;
      }
    }
    return nullptr;
  }

  // The value that follows a member's name at the top level goes to its slot.
  bool take(Json value) {
    if (slot_) *slot_ = std::move(value);
    slot_ = nullptr;
    return true;
  }
  bool enter(Json empty) {
    take(std::move(empty));
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  Candidates fields_[5] = {{"install_id"}, {"prev_enable"}, {"prev_server"}, {"has_prev"}, {"connected"}};
  int depth_ = 0;
  Json* slot_ = nullptr;
};

void readText(const Json* value, std::string& field) {
  if (value && value->is_string()) field = value->get<std::string>();
}

void readFlag(const Json* value, bool& field) {
  if (value && value->is_boolean()) field = value->get<bool>();
}

// Only whole numbers from 0 to 4294967295: a fraction, a negative number or a
// larger one doesn't fit and is skipped.
void readUint32(const Json* value, uint32_t& field) {
  if (!value || !value->is_number_integer()) return;
  if (value->is_number_unsigned()) {
    auto number = value->get<uint64_t>();
    if (number <= std::numeric_limits<uint32_t>::max()) field = uint32_t(number);
  }
}

}  // namespace

std::string encodeConfig(const Config& config) {
  OrderedJson object;
  object["install_id"] = config.InstallID;
  object["prev_enable"] = config.PrevEnable;
  object["prev_server"] = config.PrevServer;
  object["has_prev"] = config.HasPrev;
  object["connected"] = config.Connected;
  return escapeExtra(object.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
}

bool decodeConfig(std::string_view text, Config& config) {
  FieldMembers members;
  if (!Json::sax_parse(text, &members)) return false;
  readText(members.member("install_id"), config.InstallID);
  readUint32(members.member("prev_enable"), config.PrevEnable);
  readText(members.member("prev_server"), config.PrevServer);
  readFlag(members.member("has_prev"), config.HasPrev);
  readText(members.member("connected"), config.Connected);
  return true;
}
