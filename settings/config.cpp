#include "settings/config.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "text/ascii.h"
#include "text/hex.h"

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

// The members of a settings text that can fill the fields, gathered in one
// pass without building the document: for each field, the member of its exact
// name and the first member by position whose name differs only in letter
// case. A name that repeats keeps its first position and its last value, as a
// reader of the whole document sees it. Everything else, and everything nested
// in a member's value, is passed over, except the values of the members that
// hold a list of the saved proxy state, which are kept whole.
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
  // An object or array fills no field but a list's: it stands as an empty one, its content unread.
  bool start_object(std::size_t) override { return enter(Json::object()); }
  bool start_array(std::size_t) override { return enter(Json::array()); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(string_t& name) override {
    if (!building_.empty()) {
      nextKey_ = name;
    } else if (depth_ == 1) {
      slot_ = slotFor(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Whether the text's one value is an object, as a record is.
  bool topIsObject() const { return topIsObject_; }

 private:
  struct Candidates {
    std::string_view name;
    bool whole = false;  // its value is kept with all it holds
    bool hasExact = false;
    Json exact;
    std::optional<std::string> otherCaseName;
    Json otherCase;
  };

  Json* slotFor(const std::string& name) {
    for (Candidates& field : fields_) {
      if (!equalIgnoringAsciiCase(name, field.name)) continue;
      slotIsWhole_ = field.whole;
      if (name == field.name) {
        field.hasExact = true;
        return &field.exact;
      }
      if (!field.otherCaseName) field.otherCaseName = name;
      return *field.otherCaseName == name ? &field.otherCase : nullptr;
    }
    return nullptr;
  }

  // Puts a value where it belongs: into the list value being kept, or into
  // the slot of the member it follows at the top level. Returns where it went.
  Json* place(Json value) {
    if (!building_.empty()) {
      Json& parent = *building_.back().first;
      if (parent.is_array()) {
        parent.push_back(std::move(value));
        return &parent.back();
      }
      return &(parent[nextKey_] = std::move(value));
    }
    Json* slot = slot_;
    slot_ = nullptr;
    if (slot) *slot = std::move(value);
    return slot;
  }
  bool take(Json value) {
    place(std::move(value));
    return true;
  }
  bool enter(Json empty) {
    if (depth_ == 0) topIsObject_ = empty.is_object();
    const bool keep = !building_.empty() || (slot_ && slotIsWhole_);
    Json* placed = place(std::move(empty));
    ++depth_;
    if (keep && placed) building_.push_back({placed, depth_});
    return true;
  }
  bool leave() {
    if (!building_.empty() && building_.back().second == depth_) building_.pop_back();
    --depth_;
    return true;
  }

  Candidates fields_[12] = {{"install_id"},   {"prev_enable"},           {"prev_server"}, {"has_prev"},
                            {"connected"},    {"prev_values", true},     {"prev_connections", true},
                            {"our_server"},   {"state"},                 {"former_server"}, {"seq"},   {"since"}};
  bool topIsObject_ = false;
  int depth_ = 0;
  Json* slot_ = nullptr;
  bool slotIsWhole_ = false;
  std::vector<std::pair<Json*, int>> building_;  // the containers of a kept value, innermost last, with their depth
  std::string nextKey_;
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

// The named member of an object in a list, or null.
const Json* part(const Json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<SavedValue> savedValueOf(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json* name = part(item, "name");
  const Json* present = part(item, "present");
  if (!name || !name->is_string() || !present || !present->is_boolean()) return std::nullopt;
  SavedValue value{name->get<std::string>(), present->get<bool>()};
  if (!value.Present) return value;
  const Json* type = part(item, "type");
  const Json* data = part(item, "data");
  if (!type || !type->is_number_unsigned() || type->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  if (!data || !data->is_string()) return std::nullopt;
  std::optional<std::string> bytes = bytesOfHex(data->get<std::string>());
  if (!bytes) return std::nullopt;
  value.Type = uint32_t(type->get<uint64_t>());
  value.Data = std::move(*bytes);
  return value;
}

std::optional<SavedConnection> savedConnectionOf(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json* texts[] = {part(item, "name"), part(item, "server"), part(item, "bypass"), part(item, "script")};
  for (const Json* text : texts) {
    if (!text || !text->is_string()) return std::nullopt;
  }
  const Json* flags = part(item, "flags");
  if (!flags || !flags->is_number_unsigned() || flags->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return SavedConnection{texts[0]->get<std::string>(), uint32_t(flags->get<uint64_t>()), texts[1]->get<std::string>(),
                         texts[2]->get<std::string>(), texts[3]->get<std::string>()};
}

// The rest of the saved proxy state is read strictly: each reader says false
// for a member that is there but doesn't fit its field, which makes the text
// no record. An absent member leaves its field.

// A list is taken whole: one entry that doesn't fit spoils it.
template <class Item, class Read>
bool readList(const Json* value, std::vector<Item>& field, Read read) {
  if (!value) return true;
  if (!value->is_array()) return false;
  std::vector<Item> items;
  for (const Json& entry : *value) {
    std::optional<Item> item = read(entry);
    if (!item) return false;
    items.push_back(std::move(*item));
  }
  field = std::move(items);
  return true;
}

bool readStrictText(const Json* value, std::string& field) {
  if (!value) return true;
  if (!value->is_string()) return false;
  field = value->get<std::string>();
  return true;
}

bool readSeq(const Json* value, uint64_t& field) {
  if (!value) return true;
  if (!value->is_number_unsigned()) return false;
  field = value->get<uint64_t>();
  return true;
}

constexpr std::pair<Life, std::string_view> lifeNames[] = {
    {Life::Switching, "switching"}, {Life::On, "on"}, {Life::Restoring, "restoring"}, {Life::Lost, "lost"}};

// What an older program's record, without a life of its own, stands for: it
// restored wherever it had saved values or a connection.
Life lifeOfAnOlderRecord(const Config& record) {
  return record.HasPrev || !record.Connected.empty() ? Life::On : Life::Nothing;
}

// Whether a record holds a switch of some program's: the user's values or an address.
bool holdsASwitch(const Config& record) {
  return record.HasPrev || !record.Connected.empty() || !record.PrevValues.empty() ||
         !record.PrevConnections.empty() || !record.OurServer.empty();
}

bool readLife(const Json* value, const Config& record, Life& field) {
  if (!value) {
    field = lifeOfAnOlderRecord(record);
    return true;
  }
  if (!value->is_string()) return false;
  for (auto [life, name] : lifeNames) {
    if (value->get<std::string>() == name) {
      field = life;
      return true;
    }
  }
  // A newer program's life: what is in force decides, as after a switch cut short.
  field = holdsASwitch(record) ? Life::Switching : Life::Nothing;
  return true;
}

// A whole number of milliseconds that fits; anything else leaves the field.
void readSince(const Json* value, int64_t& field) {
  if (!value || !value->is_number_integer()) return;
  if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return;
  field = value->get<int64_t>();
}

}  // namespace

std::string encodeConfig(const Config& config) {
  OrderedJson object;
  object["install_id"] = config.InstallID;
  object["prev_enable"] = config.PrevEnable;
  object["prev_server"] = config.PrevServer;
  object["has_prev"] = config.HasPrev;
  object["connected"] = config.Connected;
  if (!config.PrevValues.empty()) {
    OrderedJson& values = object["prev_values"] = OrderedJson::array();
    for (const SavedValue& value : config.PrevValues) {
      OrderedJson item = {{"name", value.Name}, {"present", value.Present}};
      if (value.Present) {
        item["type"] = value.Type;
        item["data"] = hexOf(value.Data);
      }
      values.push_back(std::move(item));
    }
  }
  if (!config.PrevConnections.empty()) {
    OrderedJson& connections = object["prev_connections"] = OrderedJson::array();
    for (const SavedConnection& connection : config.PrevConnections) {
      connections.push_back({{"name", connection.Name},
                             {"flags", connection.Flags},
                             {"server", connection.Server},
                             {"bypass", connection.Bypass},
                             {"script", connection.Script}});
    }
  }
  if (!config.OurServer.empty()) object["our_server"] = config.OurServer;
  for (auto [life, name] : lifeNames) {
    if (config.State == life) object["state"] = name;
  }
  if (!config.FormerServer.empty()) object["former_server"] = config.FormerServer;
  object["seq"] = config.Seq;
  if (config.Since != 0) object["since"] = config.Since;
  return escapeExtra(object.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
}

bool decodeConfig(std::string_view text, Config& config) {
  FieldMembers members;
  if (!Json::sax_parse(text, &members) || !members.topIsObject()) return false;
  Config record = config;
  readText(members.member("install_id"), record.InstallID);
  readUint32(members.member("prev_enable"), record.PrevEnable);
  readText(members.member("prev_server"), record.PrevServer);
  readFlag(members.member("has_prev"), record.HasPrev);
  readText(members.member("connected"), record.Connected);
  const bool savedStateFits = readList(members.member("prev_values"), record.PrevValues, savedValueOf) &&
                              readList(members.member("prev_connections"), record.PrevConnections, savedConnectionOf) &&
                              readStrictText(members.member("our_server"), record.OurServer) &&
                              readLife(members.member("state"), record, record.State) &&
                              readStrictText(members.member("former_server"), record.FormerServer) &&
                              readSeq(members.member("seq"), record.Seq);
  if (!savedStateFits) return false;
  readSince(members.member("since"), record.Since);
  config = std::move(record);
  return true;
}
