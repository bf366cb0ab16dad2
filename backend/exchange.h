#pragma once
// One connection's requests and their replies, apart from its socket: the
// bytes the caller sent go in, whole requests are answered one at a time,
// and their replies wait in the output until the socket takes them.

#include <cstddef>
#include <string>
#include <string_view>

#include "output.h"
#include "routes.h"

class Exchange {
 public:
  // Takes bytes the caller sent.
  void received(const char* bytes, size_t size) { input_.append(bytes, size); }

  // Answers the next request whose header has all come, or refuses what
  // can't be one, writing the reply to the output. False when nothing was
  // answered: the header is still arriving, or the connection is closing.
  // Once stopping, a connection is kept only for requests already sent.
  bool answerNext(const Directory& directory, const CallerAddress& caller, bool stopping);

  // Whether a whole header waits to be answered.
  bool hasWholeHeader() const;
  // Whether bytes of a request not yet answered have come.
  bool hasInput() const { return start_ < input_.size(); }

  // Lets go of the room of input already answered, and of a buffer grown
  // larger than keep bytes once it is empty.
  void compact(size_t keep);

  Output& output() { return output_; }
  bool closing() const { return closing_; }  // the connection closes once the output is sent
  bool linger() const { return linger_; }    // ... after what the caller still sends is read and dropped

 private:
  void refuse(int status);
  size_t skipEmptyLines();

  std::string input_;   // read, from start_ on not yet answered
  size_t start_ = 0;
  size_t scanned_ = 0;  // how far from start_ the input was searched for the header's end
  size_t checked_ = 0;  // where from start_ the line not yet checked for its length starts
  Output output_;
  size_t answered_ = 0;  // requests answered on the connection
  bool closing_ = false;
  bool linger_ = false;
};
