#include "output.h"

#include <algorithm>

void Output::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (pieces_.size() == first_ || pieces_.back().shared) {
    pieces_.emplace_back();
    pieces_.back().own.swap(spare_);
  }
  pieces_.back().own.append(bytes);
  size_ += bytes.size();
}

void Output::share(std::shared_ptr<const std::string> body) {
  if (!body || body->empty()) return;
  if (body->size() <= copiedBody) return append(*body);
  size_ += body->size();
  pieces_.push_back(Piece{{}, std::move(body)});
}

int Output::gather(iovec* pieces, int count) const {
  int filled = 0;
  for (size_t i = first_; i < pieces_.size() && filled < count; ++i, ++filled) {
    std::string_view bytes = pieces_[i].bytes().substr(i == first_ ? sent_ : 0);
    pieces[filled].iov_base = const_cast<char*>(bytes.data());
    pieces[filled].iov_len = bytes.size();
  }
  return filled;
}

std::string_view Output::front() const {
  return first_ < pieces_.size() ? pieces_[first_].bytes().substr(sent_) : std::string_view();
}

void Output::consume(size_t bytes, size_t keep) {
  bytes = std::min(bytes, size_);
  size_ -= bytes;
  while (bytes > 0) {
    size_t left = pieces_[first_].bytes().size() - sent_;
    size_t taken = std::min(left, bytes);
    sent_ += taken;
    bytes -= taken;
    if (sent_ == pieces_[first_].bytes().size()) {
      if (pieces_[first_].shared) pieces_[first_] = Piece{};  // a shared body is let go of once sent
      ++first_;
      sent_ = 0;
    }
  }
  if (size_ == 0 && !pieces_.empty()) {
    // The room of one piece of the connection's own is kept for the next
    // replies, unless it grew large; the list of pieces only when short.
    if (spare_.capacity() == 0 && pieces_.front().own.capacity() <= keep) {
      spare_.swap(pieces_.front().own);
      spare_.clear();
    }
    if (pieces_.capacity() > keptPieces) std::vector<Piece>().swap(pieces_);
    else pieces_.clear();
    first_ = sent_ = 0;
  }
}
