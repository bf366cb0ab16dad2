#pragma once
// What the backend answers.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "reply.h"
#include "request.h"

// The body of every location directory reply: {"servers": [...]} with the
// records as the locations file gave them.
std::string serversReply(const nlohmann::ordered_json& servers);

// The location list in service, which a new reading of the locations file
// replaces whole while requests are being answered.
class Directory {
 public:
  // What the directory answers with: the reply body and how many records it lists.
  struct Listing {
    std::string reply;
    size_t count = 0;
  };

  explicit Directory(const nlohmann::ordered_json& servers) { replace(servers); }

  // Serves servers from now on; a request already being answered keeps the list it started with.
  void replace(const nlohmann::ordered_json& servers);

  std::shared_ptr<const Listing> current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Listing> listing_;
};

// The caller's numeric address, worked out only for the route that tells it.
using CallerAddress = std::function<const std::string&()>;

// The answer to request from the caller at callerAddress(): the location
// directory (GET /api/servers), the exit-address lookup (GET /ip), a health
// answer for load balancers (GET /healthz), each also to HEAD, and the CORS
// preflight (OPTIONS on any path); 404 for any other path, 405 for another
// method HTTP defines and 501 for one it doesn't. Nothing of a
// request is logged or kept; the installation identifier is read by no one.
Reply answer(const Request& request, const CallerAddress& callerAddress, const Directory& directory);
