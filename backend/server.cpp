#include "server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>

#include <openssl/err.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Workers serving connections: far more than the few connections a page
// opens, so that slow callers holding some of them leave the rest free.
constexpr size_t workers = 64;

// How long a request, or a TLS handshake, may take to arrive and be answered
// in all. A caller that sends a byte now and then is cut off at the end of
// it, not kept for as long as it trickles.
constexpr auto requestLimit = 10s;

// How often a worker waiting for a connection's next request looks whether
// other callers need it more.
constexpr auto idleStep = 20ms;

// The numeric address and port of one end of sock: the caller's with
// getpeername, this server's with getsockname.
void endOf(socket_t sock, int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (get(sock, raw, &size) != 0 ||
      getnameinfo(raw, size, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

// One caller's connection, plain or TLS, read through a buffer. It owns the
// socket. Every wait on it ends at the deadline set for the request in hand;
// after a call that failed or ran out of time it takes no more calls.
class Connection : public httplib::Stream {
 public:
  explicit Connection(socket_t sock) : sock_(sock) { fcntl(sock_, F_SETFL, fcntl(sock_, F_GETFL) | O_NONBLOCK); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override {
    if (tls_) {
      if (!failed_ && SSL_is_init_finished(tls_)) SSL_shutdown(tls_);
      SSL_free(tls_);
    }
    shutdown(sock_, SHUT_RDWR);
    close(sock_);
  }

  // Gives what comes next, a handshake or a request, until limit from now.
  void startClock(Clock::duration limit) { deadline_ = Clock::now() + limit; }

  // Whether the caller sent something, or closed, within wait.
  bool hasInput(Clock::duration wait) const { return buffered() || waitFor(POLLIN, Clock::now() + wait); }

  // Sets up TLS with context and completes the caller's handshake.
  bool acceptTls(SSL_CTX& context) {
    tls_ = SSL_new(&context);
    if (!tls_ || SSL_set_fd(tls_, sock_) != 1) return false;
    return retry(POLLIN, [&] { return SSL_accept(tls_); }) > 0;
  }

  bool is_readable() const override { return buffered() || waitFor(POLLIN, deadline_); }
  bool is_writable() const override { return waitFor(POLLOUT, deadline_); }

  ssize_t read(char* data, size_t size) override {
    if (begin_ == end_) {
      ssize_t got = retry(POLLIN, [&] {
        return tls_ ? SSL_read(tls_, buffer_, sizeof buffer_) : recv(sock_, buffer_, sizeof buffer_, 0);
      });
      if (got < 0) return -1;
      begin_ = 0;
      end_ = static_cast<size_t>(got);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(data, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    if (size == 0) return 0;
    int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
    return retry(POLLOUT, [&] { return tls_ ? SSL_write(tls_, data, n) : send(sock_, data, n, MSG_NOSIGNAL); });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { endOf(sock_, getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endOf(sock_, getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool buffered() const { return begin_ < end_ || (tls_ && SSL_has_pending(tls_)); }

  // Waits until the socket is ready for event; false once by has passed.
  bool waitFor(short event, Clock::time_point by) const {
    pollfd ready{sock_, event, 0};
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now()).count();
      int n = poll(&ready, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
      if (n >= 0 || errno != EINTR) return n > 0;
    }
  }

  // Repeats a non-blocking socket or TLS call until it moves data, waiting
  // between tries for what it needs (plainEvent for a plain socket). Returns
  // the call's result, or -1 once the caller closed, the call failed or the
  // deadline passed.
  template <class Call>
  ssize_t retry(short plainEvent, Call call) {
    while (!failed_) {
      ERR_clear_error();
      ssize_t result = call();
      if (result > 0) return result;
      short event = needs(result, plainEvent);
      failed_ = event == 0 || !waitFor(event, deadline_);
    }
    return -1;
  }

  // What a call that returned result waits for before it is tried again, or
  // 0 when trying again can't help.
  short needs(ssize_t result, short plainEvent) const {
    if (!tls_) return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? plainEvent : 0;
    int fault = SSL_get_error(tls_, static_cast<int>(result));
    return fault == SSL_ERROR_WANT_READ ? POLLIN : fault == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
  }

  socket_t sock_;
  SSL* tls_ = nullptr;
  bool failed_ = false;
  Clock::time_point deadline_ = Clock::now();
  char buffer_[4096];
  size_t begin_ = 0;  // the unread bytes in buffer_ are [begin_, end_)
  size_t end_ = 0;
};

// Waits for a request on connection for up to idleLimit, looking each step
// whether its worker should give way to others instead.
bool awaitRequest(const Connection& connection, Clock::duration idleLimit, const std::function<bool()>& giveWay) {
  Clock::time_point end = Clock::now() + idleLimit;
  while (!connection.hasInput(idleStep)) {
    if (giveWay() || Clock::now() >= end) return false;
  }
  return true;
}

// cpp-httplib's worker pool, counting the connections accepted that no
// worker has taken yet.
class CountingPool : public httplib::ThreadPool {
 public:
  explicit CountingPool(std::atomic<int>& queued) : ThreadPool(workers), queued_(queued) {}

  void enqueue(std::function<void()> task) override {
    ++queued_;
    ThreadPool::enqueue([&queued = queued_, task = std::move(task)] {
      --queued;
      task();
    });
  }

 private:
  std::atomic<int>& queued_;
};

}  // namespace

Server::Server(TlsContext tls) : tls_(std::move(tls)) {
  new_task_queue = [this] { return new CountingPool(queued_); };
  // How long a connection may wait for its next request while no one else
  // waits for a worker; replies name it in their Keep-Alive header.
  set_keep_alive_timeout(1);
}

int Server::bindTo(const std::string& address, int port) {
  // The library's own socket options include SO_REUSEPORT, which would let a
  // second backend share a port already served and take half its callers;
  // only SO_REUSEADDR is kept, for a quick restart on the same port.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = port == 0 ? bind_to_any_port(address) : bind_to_port(address, port) ? port : -1;
  // The library listens with room for five connections not yet accepted; the
  // system drops callers beyond them, who try again only a second or more
  // later. Room for a burst keeps a flood of connections from crowding out
  // the callers among and after them.
  if (bound >= 0) ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

bool Server::process_and_close_socket(socket_t sock) {
  Connection connection(sock);
  // A worker waiting for a request gives way to connections waiting for a
  // worker, and to a stop.
  auto giveWay = [this] { return queued_ > 0 || svr_sock_ == INVALID_SOCKET; };
  Clock::duration idleLimit = std::chrono::seconds(keep_alive_timeout_sec_);

  bool open = awaitRequest(connection, idleLimit, giveWay);
  if (open && tls_) {
    connection.startClock(requestLimit);
    open = connection.acceptTls(*tls_);
  }
  bool served = false;
  for (size_t left = keep_alive_max_count_; open && left > 0; --left) {
    connection.startClock(requestLimit);
    bool closed = false;
    served = process_request(connection, left == 1, closed, nullptr);
    open = served && !closed && left > 1 && awaitRequest(connection, idleLimit, giveWay);
  }
  return served;
}
