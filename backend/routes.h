#pragma once
// What the backend answers.

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

// The body of every location directory reply: {"servers": [...]} with the
// records as the locations file gave them.
std::string serversReply(const nlohmann::ordered_json& servers);

// Adds to server the location directory (GET /api/servers), the exit-address
// lookup (GET /ip) and CORS: every reply may be read by any page, including one
// loaded from text (origin null), and preflights are answered. Nothing of a
// request is logged or kept; the installation identifier is read by no one.
void addRoutes(httplib::Server& server, std::string serversReply);
