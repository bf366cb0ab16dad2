#include "reply.h"

#include "limits.h"

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// What a kept connection's replies say: the limits the server keeps to.
const std::string keepAliveFields = "Connection: Keep-Alive\r\nKeep-Alive: timeout=" +
                                    std::to_string(limits::idleTime.count()) +
                                    ", max=" + std::to_string(limits::requestsPerConnection) + "\r\n";

}  // namespace

Reply statusReply(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

void writeReply(const Reply& reply, bool head, bool keepAlive, Output& output) {
  size_t bodySize = reply.body ? reply.body->size() : 0;
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += reason(reply.status);
  // Every reply may be read by any page, one loaded from text (origin null) included.
  out += "\r\nAccess-Control-Allow-Origin: *\r\n";
  for (const auto& [name, value] : reply.fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += keepAlive ? keepAliveFields : "Connection: close\r\n";
  // A 204 carries no length at all (RFC 9110 §8.6).
  if (reply.status != 204) {
    out += "Content-Length: ";
    out += std::to_string(bodySize);
    out += "\r\n";
  }
  if (!reply.type.empty()) {
    out += "Content-Type: ";
    out += reply.type;
    out += "\r\n";
  }
  out += "\r\n";
  output.append(out);
  if (!head) output.share(reply.body);
}
