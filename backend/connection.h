#pragma once
// One caller's connection, plain or TLS, as the stream cpp-httplib reads
// requests from and writes replies to.

#include <chrono>
#include <string>

#include <httplib.h>
#include <openssl/ssl.h>

// A connection that owns its socket. Input is read through a buffer; a reply
// is gathered and sent whole by flush(), so it leaves in one piece instead of
// headers first and body after. Every wait ends at the deadline set for the
// request in hand; after a call that failed or ran out of time it takes no
// more calls.
class Connection : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(socket_t sock);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;  // says goodbye over TLS when it can and closes the socket

  // Gives what comes next, a handshake or a request, until limit from now.
  void startClock(Clock::duration limit) { deadline_ = Clock::now() + limit; }

  // Whether the caller has sent something not yet read, or closed.
  bool hasInput() const;

  // Whether input already read from the socket waits here: the system no
  // longer reports it as readable.
  bool hasUnread() const { return begin_ < end_ || (tls_ && SSL_has_pending(tls_)); }

  // Sets up TLS with context and completes the caller's handshake.
  bool acceptTls(SSL_CTX& context);

  // Sends what was written since the last flush; false when it could not all go.
  bool flush();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* data, size_t size) override;
  ssize_t write(const char* data, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  bool waitFor(short event, Clock::time_point by) const;
  template <class Call>
  ssize_t retry(short plainEvent, Call call);
  short needs(ssize_t result, short plainEvent) const;

  socket_t sock_;
  SSL* tls_ = nullptr;
  bool failed_ = false;
  Clock::time_point deadline_ = Clock::now();
  std::string output_;  // the reply written so far, not yet sent
  mutable std::string remoteIp_;  // the two ends' addresses once asked for; a connection keeps its ends
  mutable int remotePort_ = -1;
  mutable std::string localIp_;
  mutable int localPort_ = -1;
  char buffer_[4096];
  size_t begin_ = 0;  // the unread bytes in buffer_ are [begin_, end_)
  size_t end_ = 0;
};
