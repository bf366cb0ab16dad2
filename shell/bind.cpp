#include "shell/bind.h"

namespace {

std::string reply(const Json& id, const char* member, Json value) {
  Json message = {{"id", id}, {member, std::move(value)}};
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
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

void Bindings::add(const std::string& name, Binding binding) { bindings_[name] = std::move(binding); }

std::string Bindings::dispatch(std::string_view message) const {
  Json call = Json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer()) return "";
  const Json& id = call["id"];
  auto name = call.find("name");
  if (name == call.end() || !name->is_string()) return reply(id, "error", "a call needs a function name");
  auto binding = bindings_.find(name->get<std::string>());
  if (binding == bindings_.end()) return reply(id, "error", "no function named " + name->get<std::string>());
  auto args = call.find("args");
  CallResult result = binding->second(args == call.end() ? Json::array() : *args);
  return result.ok ? reply(id, "result", std::move(result.value)) : reply(id, "error", result.error);
}

std::string bridgeScript() {
  return R"js((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window.__fenroCall) return;
  const pending = new Map();
  let nextId = 1;
  webview.addEventListener("message", (event) => {
    const reply = event.data;
    if (!reply || typeof reply !== "object" || !pending.has(reply.id)) return;
    const { resolve, reject } = pending.get(reply.id);
    pending.delete(reply.id);
    if ("error" in reply) reject(new Error(reply.error));
    else resolve(reply.result);
  });
  Object.defineProperty(window, "__fenroCall", {
    value: (name, args) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      webview.postMessage({ id, name, args });
    }),
  });
})();)js";
}

std::string bindingScript(const std::string& name) {
  std::string quoted = Json(name).dump();
  return "window.__fenroCall && Object.defineProperty(window, " + quoted +
         ", { configurable: true, value: (...args) => window.__fenroCall(" + quoted + ", args) });";
}
