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

void addRoutes(httplib::Server& server, std::string serversReply) {
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  server.Get("/api/servers", [body = std::move(serversReply)](const httplib::Request&, httplib::Response& res) {
    reply(res, body, jsonType);
  });
  server.Get("/ip", exitAddress);
  server.Options(".*", preflight);
}
