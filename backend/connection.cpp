#include "connection.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <openssl/err.h>

namespace {

// Pieces of output written in one call, and bytes offered to TLS at once.
constexpr int gatheredPieces = 64;
constexpr size_t tlsWriteBytes = 16 * 1024;

}  // namespace

Connection::Connection(int sock, const sockaddr_storage& caller) : sock_(sock), caller_(caller) {}

Connection::~Connection() { close(); }

void Connection::close() {
  if (tls_) {
    if (!failed_ && SSL_is_init_finished(tls_)) SSL_shutdown(tls_);
    SSL_free(tls_);
    tls_ = nullptr;
  }
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
  failed_ = true;
}

bool Connection::startTls(SSL_CTX& context) {
  tls_ = SSL_new(&context);
  if (!tls_ || SSL_set_fd(tls_, sock_) != 1) return false;
  SSL_set_accept_state(tls_);
  return true;
}

bool Connection::handshake(Wait& wait) {
  // SSL_get_error also looks at this thread's error queue, where a stale entry would make a mere
  // wait look fatal.
  ERR_clear_error();
  return result(SSL_do_handshake(tls_), Wait::readable, wait) > 0;
}

ssize_t Connection::read(char* data, size_t size, Wait& wait) {
  if (!tls_) return result(recv(sock_, data, size, 0), Wait::readable, wait);
  ERR_clear_error();
  return result(SSL_read(tls_, data, static_cast<int>(std::min<size_t>(size, INT_MAX))), Wait::readable, wait);
}

ssize_t Connection::write(const char* data, size_t size, Wait& wait) {
  int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
  if (!tls_) return result(send(sock_, data, static_cast<size_t>(n), MSG_NOSIGNAL), Wait::writable, wait);
  ERR_clear_error();
  return result(SSL_write(tls_, data, n), Wait::writable, wait);
}

ssize_t Connection::write(const Output& output, Wait& wait) {
  if (tls_) {
    // A piece at a time: the same bytes are offered again after a write
    // that has to wait, as TLS asks.
    std::string_view piece = output.front();
    return write(piece.data(), std::min(piece.size(), tlsWriteBytes), wait);
  }
  iovec pieces[gatheredPieces];
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<size_t>(output.gather(pieces, gatheredPieces));
  return result(sendmsg(sock_, &message, MSG_NOSIGNAL), Wait::writable, wait);
}

bool Connection::hasInput() const {
  char byte;
  // Peeking leaves the byte for the next read; a closed connection gives 0 and counts as no input.
  return hasBuffered() || recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Connection::finishSending() {
  if (tls_ && !failed_ && SSL_is_init_finished(tls_)) SSL_shutdown(tls_);
  failed_ = true;  // nothing more goes out, over TLS or beside it
  shutdown(sock_, SHUT_WR);
}

bool Connection::drain() {
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(sock_, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    // Zero means the caller closed, so errno is consulted only for a negative n.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

const std::string& Connection::callerAddress() {
  if (callerAddress_.empty()) {
    char host[NI_MAXHOST];
    socklen_t size = caller_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&caller_), size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
      callerAddress_ = host;
  }
  return callerAddress_;
}

// Turns a socket or TLS call's result into bytes moved, or -1 with what it
// waits for: a plain socket's call waits for plainWait.
ssize_t Connection::result(ssize_t done, Wait plainWait, Wait& wait) {
  if (done > 0) return done;
  if (!tls_) {
    bool again = done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    wait = again ? plainWait : Wait::never;
    return -1;
  }
  int fault = SSL_get_error(tls_, static_cast<int>(done));
  wait = fault == SSL_ERROR_WANT_READ ? Wait::readable : fault == SSL_ERROR_WANT_WRITE ? Wait::writable : Wait::never;
  if (wait == Wait::never) failed_ = true;
  return -1;
}
