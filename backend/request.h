#pragma once
// Reading an HTTP/1.1 request's header, and deciding whether the request can
// be answered at all, by RFC 9112's rules and the backend's limits.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One request's header as the caller sent it.
struct Request {
  std::string method;
  std::string target;  // the path and any query; of an absolute-form target ("http://host/path"), the part after the host
  int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values without surrounding white space
  bool keepAlive = true;  // the connection may carry another request after this one

  // The value of the first field called name, in any letter case, or "".
  std::string_view field(std::string_view name) const;
  // The target up to its query.
  std::string_view path() const;
  // The query parameter name's value, percent-decoded, or "".
  std::string query(std::string_view name) const;
};

// A byte that may stand in a token (RFC 9110 §5.6.2), a method or a field
// name: letters, digits and !#$%&'*+-.^_`|~, never a control character.
bool isTokenChar(char c);

// How many bytes at the start of input are empty lines, which RFC 9112 §2.2
// lets a server pass over before a request; the header starts after them.
size_t leadingEmptyLines(std::string_view input);

// Where a request's header ends in input, which starts with the request
// line: the offset just past the empty line, or 0 while it hasn't all come.
// scanned is how far input was searched before, so a header that trickles
// in is searched once, not again each time.
size_t headerEnd(std::string_view input, size_t& scanned);

// Whether what has come of a header still unfinished, which starts with the
// request line, is already too long: the status that refuses it (414 for
// the request line, 431 for the fields), or 0 while it may still grow.
// checked is where the line not yet checked starts, so each line is looked
// at once however the header trickles in.
int overlong(std::string_view partial, size_t& checked);

// Parses a whole header (through its empty line) into request. Returns 0
// when the request can be answered, or the status that refuses it: 400 for a
// malformed header, a Host missing, doubled or malformed, or framing that
// could be read two ways, 431 for too many or too large fields, 413 for a
// body, 414 for a request line too long, 505 for a version other than 1.x.
// Every refusal closes the connection.
int parseRequest(std::string_view header, Request& request);
