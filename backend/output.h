#pragma once
// What a connection has yet to send: its own bytes (status lines, headers,
// small bodies) and references to the large bodies the directory keeps,
// which every connection sending them shares rather than copies.

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Output {
 public:
  // Bodies up to this size are copied beside their headers, so a small reply
  // stays one piece, one write and over TLS one record; larger ones are shared.
  static constexpr size_t copiedBody = 16 * 1024;

  // Appends bytes of the connection's own.
  void append(std::string_view bytes);
  // Appends body, kept alive until it is sent; small ones are copied.
  void share(std::shared_ptr<const std::string> body);

  // Bytes not yet sent.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The unsent bytes from the start: up to count pieces into pieces; returns
  // how many it filled.
  int gather(iovec* pieces, int count) const;
  // The first unsent piece's bytes.
  std::string_view front() const;
  // Takes bytes off the start once they are sent; the room of an empty
  // output above keep bytes is given back.
  void consume(size_t bytes, size_t keep);

 private:
  struct Piece {
    std::string own;                           // when shared is null
    std::shared_ptr<const std::string> shared;  // a body many connections send
    std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(own); }
  };

  static constexpr size_t keptPieces = 4;

  std::vector<Piece> pieces_;
  std::string spare_;  // room for the next piece of its own
  size_t first_ = 0;  // the first piece with bytes unsent
  size_t sent_ = 0;   // of it
  size_t size_ = 0;
};
