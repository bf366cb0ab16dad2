// Feeds a caller's bytes to a connection's exchange in pieces of every size,
// answering and sending a little at a time as the event loop does, and
// checks that the caller gets byte for byte what the same bytes sent at
// once get: where a request's header is cut, or how much of the replies
// the socket takes, changes nothing.

#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support.h"

namespace {

// The same pieces for the same input, different ones for different inputs.
struct Pieces {
  explicit Pieces(const uint8_t* data, size_t size) : state(1469598103934665603ull) {
    for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 1099511628211ull;
    state |= 1;
  }
  // A size from 1 to most, small ones most often.
  size_t next(size_t most) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    size_t bound = state & 1 ? 16 : state & 2 ? 512 : most;
    return 1 + (state >> 8) % std::max<size_t>(1, std::min(bound, most));
  }
  uint64_t state;
};

// What the caller of an exchange gets: the replies, and whether the
// connection closes after them.
struct Outcome {
  std::string sent;
  bool closing = false;
};

CallerAddress caller() {
  return []() -> const std::string& { return fuzzCaller(); };
}

Outcome atOnce(const std::string& input) {
  Exchange exchange;
  exchange.received(input.data(), input.size());
  Outcome outcome;
  while (exchange.answerNext(fuzzDirectory(), caller(), false)) {}
  takeOutput(exchange.output(), outcome.sent);
  outcome.closing = exchange.closing();
  return outcome;
}

Outcome inPieces(const std::string& input, Pieces& pieces) {
  Exchange exchange;
  Outcome outcome;
  CallerAddress address = caller();
  for (size_t at = 0; at < input.size() && !exchange.closing();) {
    size_t piece = std::min(pieces.next(input.size()), input.size() - at);
    exchange.received(input.data() + at, piece);
    at += piece;
    // A few requests a turn, and part of the replies sent each time, as a
    // socket that takes what it has room for.
    for (size_t turn = pieces.next(4); turn > 0 && exchange.answerNext(fuzzDirectory(), address, false); --turn) {}
    if (exchange.output().size() > 0) {
      iovec gathered[8];
      int count = exchange.output().gather(gathered, 8);
      size_t total = 0;
      for (int i = 0; i < count; ++i) total += gathered[i].iov_len;
      if (count == 0 || total == 0) std::abort();  // output to send, yet none to give the socket
      takeOutput(exchange.output(), outcome.sent, pieces.next(total));
    }
    if (pieces.next(8) == 1) exchange.compact(pieces.next(8192));
  }
  while (exchange.answerNext(fuzzDirectory(), address, false)) {}
  takeOutput(exchange.output(), outcome.sent);
  outcome.closing = exchange.closing();
  return outcome;
}

// The start of the last reply, a refusal of what was not a request.
size_t lastReply(const std::string& sent) { return sent.rfind("HTTP/1.1 "); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Pieces pieces(data, size);
  Outcome whole = atOnce(input);
  Outcome cut = inPieces(input, pieces);
  // Whether the connection reads on after its last reply depends on what
  // had come by then; whether it closes does not.
  if (whole.closing != cut.closing) std::abort();
  if (whole.sent == cut.sent) return 0;
  // What's too long may be seen as such before it ends when it comes in
  // pieces: 414 or 431 rather than the 400 its end would earn. Every reply
  // before that refusal is the same.
  size_t a = lastReply(whole.sent), b = lastReply(cut.sent);
  if (!whole.closing || a != b || whole.sent.compare(0, a, cut.sent, 0, b) != 0) std::abort();
  std::string refusal = cut.sent.substr(b, 12);
  if (refusal != "HTTP/1.1 414" && refusal != "HTTP/1.1 431") std::abort();
  return 0;
}
