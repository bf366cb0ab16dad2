#include "connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/err.h>

namespace {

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

}  // namespace

Connection::Connection(socket_t sock) : sock_(sock) { fcntl(sock_, F_SETFL, fcntl(sock_, F_GETFL) | O_NONBLOCK); }

Connection::~Connection() {
  if (tls_) {
    if (!failed_ && SSL_is_init_finished(tls_)) SSL_shutdown(tls_);
    SSL_free(tls_);
  }
  shutdown(sock_, SHUT_RDWR);
  close(sock_);
}

bool Connection::hasInput() const {
  if (hasUnread()) return true;
  pollfd ready{sock_, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

bool Connection::acceptTls(SSL_CTX& context) {
  tls_ = SSL_new(&context);
  if (!tls_ || SSL_set_fd(tls_, sock_) != 1) return false;
  return retry(POLLIN, [&] { return SSL_accept(tls_); }) > 0;
}

bool Connection::flush() {
  size_t sent = 0;
  while (sent < output_.size()) {
    int n = static_cast<int>(std::min<size_t>(output_.size() - sent, INT_MAX));
    const char* data = output_.data() + sent;
    ssize_t done = retry(POLLOUT, [&] { return tls_ ? SSL_write(tls_, data, n) : send(sock_, data, n, MSG_NOSIGNAL); });
    if (done < 0) return false;
    sent += static_cast<size_t>(done);
  }
  output_.clear();
  return true;
}

bool Connection::is_readable() const { return hasUnread() || waitFor(POLLIN, deadline_); }
bool Connection::is_writable() const { return !failed_; }

ssize_t Connection::read(char* data, size_t size) {
  // A caller may wait for an interim reply, such as 100 Continue, before it
  // sends more: what was written goes out before a wait for input.
  if (!output_.empty() && !flush()) return -1;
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

ssize_t Connection::write(const char* data, size_t size) {
  if (failed_) return -1;
  output_.append(data, size);
  return static_cast<ssize_t>(size);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  if (remotePort_ < 0) endOf(sock_, getpeername, remoteIp_, remotePort_);
  ip = remoteIp_;
  port = remotePort_;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  if (localPort_ < 0) endOf(sock_, getsockname, localIp_, localPort_);
  ip = localIp_;
  port = localPort_;
}

// Waits until the socket is ready for event; false once by has passed.
bool Connection::waitFor(short event, Clock::time_point by) const {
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
ssize_t Connection::retry(short plainEvent, Call call) {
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
short Connection::needs(ssize_t result, short plainEvent) const {
  if (!tls_) return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? plainEvent : 0;
  int fault = SSL_get_error(tls_, static_cast<int>(result));
  return fault == SSL_ERROR_WANT_READ ? POLLIN : fault == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
}
