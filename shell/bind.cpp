#include "shell/bind.h"

#include <cctype>

namespace {

// The name of the meta element that carries the secret in the page.
constexpr char secretName[] = "host-call-secret";

std::string reply(const Json& id, const char* member, Json value) {
  Json message = {{"id", id}, {member, std::move(value)}};
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Equal texts, compared in a time that depends on their length only, so a
// document can't find the secret by timing its guesses.
bool sameSecret(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return difference == 0;
}

bool carriesSecret(const Json& call, std::string_view secret) {
  auto given = call.find("secret");
  return given != call.end() && given->is_string() && sameSecret(given->get_ref<const std::string&>(), secret);
}

// Where the text starts with the tag (ASCII case ignored), the place just
// after its closing '>'; else npos.
size_t afterTag(const std::string& html, size_t at, std::string_view tag) {
  if (html.size() < at + tag.size() + 1) return std::string::npos;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(html[at + i])) != tag[i]) return std::string::npos;
  }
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

void Bindings::add(const std::string& name, Binding binding) { bindings_[name] = std::move(binding); }

std::string Bindings::dispatch(std::string_view message) const {
  Json call = Json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer()) return "";
  if (!carriesSecret(call, secret_)) return "";
  const Json& id = call["id"];
  auto name = call.find("name");
  if (name == call.end() || !name->is_string()) return reply(id, "error", "a call needs a function name");
  auto binding = bindings_.find(name->get<std::string>());
  if (binding == bindings_.end()) return reply(id, "error", "no function named " + name->get<std::string>());
  auto args = call.find("args");
  CallResult result = binding->second(args == call.end() ? Json::array() : *args);
  return result.ok ? reply(id, "result", std::move(result.value)) : reply(id, "error", result.error);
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
