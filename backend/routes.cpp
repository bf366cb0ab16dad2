#include "routes.h"

namespace {

const char jsonType[] = "application/json; charset=utf-8";

// A reply that no cache may keep: the exit address changes with each
// connect, and the page asks again to see it.
Reply uncached(std::shared_ptr<const std::string> body, const char* type) {
  Reply reply;
  reply.fields.emplace_back("Cache-Control", "no-store");
  reply.type = type;
  reply.body = std::move(body);
  return reply;
}

Reply uncached(std::string body, const char* type) {
  return uncached(std::make_shared<const std::string>(std::move(body)), type);
}

// GET /api/servers: the list in service, the very bytes it keeps.
Reply servers(const Directory& directory) {
  std::shared_ptr<const Directory::Listing> listing = directory.current();
  return uncached(std::shared_ptr<const std::string>(listing, &listing->reply), jsonType);
}

// GET /ip: the caller's address as the connection shows it. Forwarding headers
// are not looked at: the point is the address the request really came from.
Reply exitAddress(const Request& request, const std::string& callerAddress) {
  if (request.query("format") == "json") return uncached(nlohmann::ordered_json{{"ip", callerAddress}}.dump(), jsonType);
  return uncached(callerAddress + "\n", "text/plain; charset=utf-8");
}

// GET /healthz: the server answers, and how many locations it lists; a load
// balancer sends callers only to copies that say so.
Reply health(const Directory& directory) {
  nlohmann::ordered_json state = {{"status", "ok"}, {"locations", directory.current()->count}};
  return uncached(state.dump(), jsonType);
}

// OPTIONS on any path: the CORS preflight, allowing GET with whatever request
// headers the page asked for, and the loopback backend to a public page.
Reply preflight(const Request& request) {
  Reply reply = statusReply(204);
  reply.fields.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
  std::string_view headers = request.field("Access-Control-Request-Headers");
  if (!headers.empty()) reply.fields.emplace_back("Access-Control-Allow-Headers", headers);
  if (request.field("Access-Control-Request-Private-Network") == "true")
    reply.fields.emplace_back("Access-Control-Allow-Private-Network", "true");
  reply.fields.emplace_back("Access-Control-Max-Age", "600");
  return reply;
}

// The methods HTTP defines (RFC 9110 §9, RFC 5789) that the backend knows
// and takes on no path: they get 405 with the methods it does take.
bool knownMethod(std::string_view method) {
  for (const char* known : {"POST", "PUT", "DELETE", "CONNECT", "TRACE", "PATCH"})
    if (method == known) return true;
  return false;
}

}  // namespace

std::string serversReply(const nlohmann::ordered_json& servers) {
  return nlohmann::ordered_json{{"servers", servers}}.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Directory::replace(const nlohmann::ordered_json& servers) {
  auto listing = std::make_shared<const Listing>(Listing{serversReply(servers), servers.size()});
  std::lock_guard<std::mutex> lock(mutex_);
  listing_ = std::move(listing);
}

std::shared_ptr<const Directory::Listing> Directory::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listing_;
}

Reply answer(const Request& request, const CallerAddress& callerAddress, const Directory& directory) {
  if (request.method == "OPTIONS") return preflight(request);
  if (request.method != "GET" && request.method != "HEAD") {
    if (!knownMethod(request.method)) return statusReply(501);
    Reply refusal = statusReply(405);
    refusal.fields.emplace_back("Allow", "GET, HEAD, OPTIONS");
    return refusal;
  }
  std::string_view path = request.path();
  if (path == "/api/servers") return servers(directory);
  if (path == "/ip") return exitAddress(request, callerAddress());
  if (path == "/healthz") return health(directory);
  return statusReply(404);
}
