#include "routes.h"

namespace {

const char jsonType[] = "application/json; charset=utf-8";

// Sets a reply that no cache may keep: the exit address changes with each
// connect, and the page asks again to see it.
void reply(httplib::Response& res, const std::string& body, const char* type) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, type);
}

// GET /ip: the caller's address as the connection shows it. Forwarding headers
// are not looked at: the point is the address the request really came from.
void exitAddress(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("format") == "json")
    reply(res, nlohmann::ordered_json{{"ip", req.remote_addr}}.dump(), jsonType);
  else
    reply(res, req.remote_addr + "\n", "text/plain; charset=utf-8");
}

// GET /healthz: the server answers, and how many locations it lists; a load
// balancer sends callers only to copies that say so.
void health(const Directory& directory, httplib::Response& res) {
  nlohmann::ordered_json state = {{"status", "ok"}, {"locations", directory.current()->count}};
  reply(res, state.dump(), jsonType);
}

// OPTIONS on any path: the CORS preflight, allowing GET with whatever request
// headers the page asked for, and the loopback backend to a public page.
void preflight(const httplib::Request& req, httplib::Response& res) {
  res.status = 204;
  res.set_header("Access-Control-Allow-Methods", "GET, OPTIONS");
  std::string headers = req.get_header_value("Access-Control-Request-Headers");
  if (!headers.empty()) res.set_header("Access-Control-Allow-Headers", headers);
  if (req.get_header_value("Access-Control-Request-Private-Network") == "true")
    res.set_header("Access-Control-Allow-Private-Network", "true");
  res.set_header("Access-Control-Max-Age", "600");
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

void addRoutes(httplib::Server& server, const Directory& directory) {
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  server.Get("/api/servers", [&directory](const httplib::Request&, httplib::Response& res) {
    reply(res, directory.current()->reply, jsonType);
  });
  server.Get("/ip", exitAddress);
  server.Get("/healthz", [&directory](const httplib::Request&, httplib::Response& res) { health(directory, res); });
  server.Options(".*", preflight);
}
