#include "shell/bind.h"

#include <algorithm>
#include <cctype>

#include "text/ascii.h"
#include "text/hex.h"

namespace {

// Calls are flat, {id, secret, name, args: [texts and numbers]}: a message
// nested deeper is refused before it is built, so that neither building it nor
// copying it can run out of stack.
constexpr size_t deepestCall = 32;

// The name of the meta element that carries the secret in the page.
constexpr char secretName[] = "host-call-secret";

std::string reply(const Json& id, const char* member, Json value) {
  Json message = {{"id", id}, {member, std::move(value)}};
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The UTF-16 unit of the \uXXXX escape at text[at], or -1 when there is none.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  std::optional<std::string> bytes = bytesOfHex(text.substr(at + 2, 4));
  if (!bytes) return -1;
  return static_cast<unsigned char>((*bytes)[0]) << 8 | static_cast<unsigned char>((*bytes)[1]);
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The page's JSON.stringify writes a surrogate without its partner (a text cut
// in the middle of an emoji) as an escape of its own, which no JSON reader
// takes; each such escape becomes U+FFFD, as ill-formed text does everywhere
// else in the program. Pairs and every other escape stay as they are.
std::string withLoneSurrogatesReplaced(std::string_view message) {
  std::string text;
  text.reserve(message.size());
  for (size_t at = 0; at < message.size();) {
    if (message[at] != '\\' || at + 1 == message.size()) {
      text += message[at++];
      continue;
    }
    int unit = escapedUnit(message, at);
    bool pair = isHighSurrogate(unit) && isLowSurrogate(escapedUnit(message, at + 6));
    bool lone = !pair && (isHighSurrogate(unit) || isLowSurrogate(unit));
    size_t length = pair ? 12 : unit >= 0 ? 6 : 2;  // an escape of any other kind is two characters
    text += lone ? std::string_view("\\ufffd") : message.substr(at, length);
    at += length;
  }
  return text;
}

// One pass over a message that builds nothing: how deep it nests, and the id
// and secret its top-level object names, however far the text can be read.
struct MessageScan : Json::json_sax_t {
  size_t depth = 0, deepest = 0;
  bool idNext = false;      // the next value is the top-level "id" member's
  bool secretNext = false;  // the next value is the top-level "secret" member's
  Json id;                  // a whole number, else null
  std::string secret;

  bool value(Json found) {
    if (idNext) id = found.is_number_integer() ? std::move(found) : Json();
    if (secretNext) secret = found.is_string() ? found.get<std::string>() : std::string();
    idNext = secretNext = false;
    return true;
  }
  bool open() {
    value(nullptr);
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t number) override { return value(number); }
  bool number_unsigned(number_unsigned_t number) override { return value(number); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(text); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    idNext = depth == 1 && name == "id";
    secretNext = depth == 1 && name == "secret";
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }
};

// A page's call message, read: the call, or why it can't be read. The id is
// there whenever the message names one, so that a refusal still settles the
// page's promise.
struct CallMessage {
  Json id;             // a whole number, or null when the message names none
  std::string secret;  // what the message gives as the secret, "" when nothing
  Json call;           // the message, when it can be read
  std::string error;   // why it can't be
};

CallMessage readCall(std::string_view message) {
  std::string text = withLoneSurrogatesReplaced(message);
  MessageScan scan;
  bool readable = Json::sax_parse(text, &scan);
  if (!readable) return {scan.id, scan.secret, {}, "the call's message isn't JSON that can be read"};
  if (scan.deepest > deepestCall)
    return {scan.id, scan.secret, {}, "the call's message is nested more than " + std::to_string(deepestCall) + " deep"};
  return {scan.id, scan.secret, Json::parse(text, nullptr, false), {}};
}

// Equal texts, compared in a time that depends on their length only, so a
// document can't find the secret by timing its guesses.
bool sameSecret(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return difference == 0;
}

// Where the text starts with the tag (ASCII case ignored), the place just
// after its closing '>'; else npos.
size_t afterTag(const std::string& html, size_t at, std::string_view tag) {
  if (html.size() < at + tag.size() + 1) return std::string::npos;
  if (!startsWithIgnoringAsciiCase(std::string_view(html).substr(at), tag)) return std::string::npos;
  char next = html[at + tag.size()];
  if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) return std::string::npos;
  size_t close = html.find('>', at + tag.size());
  return close == std::string::npos ? close : close + 1;
}

// Just inside the head, else after the doctype, else the very start: a
// doctype must stay first, or the page would render in quirks mode.
size_t secretPlace(const std::string& html) {
  for (size_t open = html.find('<'); open != std::string::npos; open = html.find('<', open + 1)) {
    if (size_t place = afterTag(html, open, "<head"); place != std::string::npos) return place;
  }
  size_t first = html.find_first_not_of(" \t\r\n\f");
  if (first == std::string::npos) return 0;
  size_t place = afterTag(html, first, "<!doctype");
  return place == std::string::npos ? 0 : place;
}

}  // namespace

bool decodeArgument(const Json& value, std::string& out) {
  if (value.is_null()) {
    out.clear();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

const char* typeName(const std::string&) { return "a text"; }

Bindings::Bindings(std::string secret) : secret_(std::move(secret)) {}

void Bindings::add(const std::string& name, Binding binding, Turn turn) {
  bindings_[name] = {std::move(binding), turn};
}

std::optional<TakenCall> Bindings::take(std::string_view message) const {
  CallMessage read = readCall(message);
  Json id = read.id;
  // Only the document we loaded knows the secret: anything else gets no answer at all.
  if (id.is_null() || !sameSecret(read.secret, secret_)) return std::nullopt;
  auto refusal = [id](std::string error) -> TakenCall {
    return {[id, error = std::move(error)] { return reply(id, "error", error); }};
  };
  if (!read.error.empty()) return refusal(read.error);
  const Json& call = read.call;
  auto name = call.find("name");
  if (name == call.end() || !name->is_string()) return refusal("a call needs a function name");
  auto binding = bindings_.find(name->get<std::string>());
  if (binding == bindings_.end()) return refusal("no function named " + name->get<std::string>());
  auto args = call.find("args");
  Json arguments = args == call.end() ? Json::array() : *args;
  const auto& [function, turn] = binding->second;
  Call run = [id, function, arguments = std::move(arguments)] {
    CallResult result = function(arguments);
    return result.ok ? reply(id, "result", std::move(result.value)) : reply(id, "error", result.error);
  };
  return TakenCall{std::move(run), turn};
}

std::string Bindings::dispatch(std::string_view message) const {
  std::optional<TakenCall> call = take(message);
  return call ? call->run() : "";
}

std::string withSecret(const std::string& html, const std::string& secret) {
  std::string markup = std::string("<meta name=\"") + secretName + "\" content=\"" + secret + "\">";
  std::string text = html;
  return text.insert(secretPlace(html), markup);
}

std::string bridgeScript() {
  return R"js((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window.__hostCall) return;
  const pending = new Map();
  let nextId = 1;
  const secret = () => document.querySelector('meta[name=")js" +
         std::string(secretName) + R"js("]')?.content ?? "";
  webview.addEventListener("message", (event) => {
    const reply = event.data;
    if (!reply || typeof reply !== "object" || !pending.has(reply.id)) return;
    const { resolve, reject } = pending.get(reply.id);
    pending.delete(reply.id);
    if ("error" in reply) reject(new Error(reply.error));
    else resolve(reply.result);
  });
  Object.defineProperty(window, "__hostCall", {
    value: (name, args) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      webview.postMessage({ id, name, args, secret: secret() });
    }),
  });
})();)js";
}

std::string bindingScript(const std::string& name) {
  std::string quoted = Json(name).dump();
  return bridgeScript() + "\nwindow.__hostCall && Object.defineProperty(window, " + quoted +
         ", { configurable: true, value: (...args) => window.__hostCall(" + quoted + ", args) });";
}
