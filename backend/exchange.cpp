#include "exchange.h"

#include "limits.h"
#include "reply.h"
#include "request.h"

// Empty lines before a request are passed over (RFC 9112 §2.2), however
// many: they are dropped as they come, so they take no room, and the header
// time that began with them still runs.
size_t Exchange::skipEmptyLines() {
  size_t empty = leadingEmptyLines(std::string_view(input_).substr(start_));
  if (empty > 0) {
    start_ += empty;
    scanned_ = checked_ = 0;
  }
  return empty;
}

bool Exchange::answerNext(const Directory& directory, const CallerAddress& caller, bool stopping) {
  if (closing_) return false;
  skipEmptyLines();
  std::string_view pending = std::string_view(input_).substr(start_);
  size_t end = headerEnd(pending, scanned_);
  if (end == 0) {
    if (int status = overlong(pending, checked_)) {
      refuse(status);
      return true;
    }
    return false;
  }
  Request request;
  if (int status = parseRequest(pending.substr(0, end), request)) {
    refuse(status);
    return true;
  }
  bool more = pending.size() > end;
  bool keep = request.keepAlive && ++answered_ < limits::requestsPerConnection && (!stopping || more);
  writeReply(answer(request, caller, directory), request.method == "HEAD", keep, output_);
  start_ += end;
  scanned_ = checked_ = 0;
  if (!keep) {
    closing_ = true;
    linger_ = more;
    input_.clear();
    start_ = 0;
  }
  return true;
}

bool Exchange::hasWholeHeader() const {
  if (closing_) return false;
  std::string_view pending = std::string_view(input_).substr(start_);
  pending.remove_prefix(leadingEmptyLines(pending));
  size_t scanned = 0;
  return headerEnd(pending, scanned) != 0;
}

void Exchange::compact(size_t keep) {
  if (start_ > 0) {
    input_.erase(0, start_);
    start_ = 0;
  }
  if (input_.empty() && input_.capacity() > keep) std::string().swap(input_);
}

// Answers with status and closes the connection once that is sent, reading
// nothing more of the request.
void Exchange::refuse(int status) {
  writeReply(statusReply(status), false, false, output_);
  closing_ = true;
  linger_ = true;
  input_.clear();
  start_ = 0;
}
