#pragma once
// Callers that hold connections to the backend open without finishing a request.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// count connections to 127.0.0.2:port that each send the first byte of
// request as they connect and the next every two seconds, or nothing at all
// when request is empty, until they are ended.
class SlowCallers {
 public:
  SlowCallers(int port, int count, std::string request);
  SlowCallers(const SlowCallers&) = delete;
  SlowCallers& operator=(const SlowCallers&) = delete;
  ~SlowCallers();  // stops sending and closes every connection

  size_t connected() const { return socks_.size(); }  // the connections that were made
  int sock(size_t i) const { return socks_[i]; }       // the ith, in the order they were made

 private:
  void trickle();  // sends the rest of the request, a byte each round, on every connection

  std::string request_;
  std::vector<int> socks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::thread trickler_;
};
