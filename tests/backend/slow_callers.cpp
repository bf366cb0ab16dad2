/*
 * Opens a set of loopback connections and, when there is a request, feeds it to all of them a byte
 * at a time from one background thread. The constructor fills the socket list before that thread
 * starts, and the destructor stops and joins it before closing anything. The mutex guards only the
 * end flag.
 */
#include "slow_callers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

SlowCallers::SlowCallers(int port, int count, std::string request) : request_(std::move(request)) {
  sockaddr_in backend{};
  backend.sin_family = AF_INET;
  backend.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.2", &backend.sin_addr);
  for (int i = 0; i < count; ++i) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) break;
    if (connect(sock, reinterpret_cast<sockaddr*>(&backend), sizeof backend) != 0) {
      close(sock);
      break;
    }
    if (!request_.empty()) send(sock, request_.data(), 1, MSG_NOSIGNAL);
    socks_.push_back(sock);
  }
  if (!request_.empty()) trickler_ = std::thread([this] { trickle(); });
}

SlowCallers::~SlowCallers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
  // Joining comes before closing: a descriptor closed earlier could be reused, and a late byte
  // would go to a stranger.
  if (trickler_.joinable()) trickler_.join();
  for (int sock : socks_) close(sock);
}

void SlowCallers::trickle() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (size_t next = 1; next < request_.size(); ++next) {
    // The wait gives up the lock, so the destructor can set the flag and cut the two seconds
    // short.
    if (wake_.wait_for(lock, std::chrono::seconds(2), [this] { return ended_; })) return;
    for (int sock : socks_) send(sock, &request_[next], 1, MSG_NOSIGNAL);
  }
}
