#pragma once
// An HTTP reply and its bytes on the wire.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output.h"

// What the backend answers a request with.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;  // beside those every reply carries
  std::string type;                                         // Content-Type; "" for a reply without a body
  std::shared_ptr<const std::string> body;                  // null for none
};

// A refusal with no body, such as 400 or 413.
Reply statusReply(int status);

// Appends reply to out as an HTTP/1.1 status line, header and body: the
// body left out for a HEAD request, and the connection's fate (kept for the
// next request or closed after this one) said in Connection and Keep-Alive.
// A large body is not copied: out keeps a reference to it.
void writeReply(const Reply& reply, bool head, bool keepAlive, Output& out);
