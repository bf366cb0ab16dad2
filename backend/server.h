#pragma once
// The backend's HTTP/1.1 server, plain or over TLS: event loops that read
// each request's header as its bytes come, without a thread waiting on any
// caller, and answer it once it is whole.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "routes.h"

// The TLS context with the certificate an HTTPS server presents.
using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// One event loop for each processor the process may run on, all taking
// connections from one listening socket, in turn. A connection costs a
// descriptor and a few hundred bytes while it waits; a request is answered
// by the loop that read it, in one write, as soon as its header is whole,
// within the bounds in limits.h. No connection has its loop for longer than
// a turn of a few requests while others wait.
class Server {
 public:
  // Serves plain HTTP when tls is null, else HTTPS with its certificate,
  // the answers directory gives. A request's header (a new connection's
  // handshake and first header) must come within headerTime.
  Server(TlsContext tls, const Directory& directory, std::chrono::milliseconds headerTime);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds to address and port, 0 for a free one, and listens; returns the
  // port bound, or -1.
  int bindTo(const std::string& address, int port);

  // Serves until stop(): then takes no more connections, answers every
  // request already received (those still waiting to be accepted included)
  // and closes every connection within the stop time, and returns true;
  // false when it could not serve at all.
  bool serve();

  // Asks serve() to stop; may be called from any thread, before serve() too.
  void stop();

 private:
  class Loop;
  friend class Loop;

  TlsContext tls_;
  const Directory& directory_;
  std::chrono::milliseconds headerTime_;
  int listener_ = -1;
  int stopped_ = -1;  // an eventfd, readable once stop() was called
  size_t capacity_ = 0;  // connections that may be open before idle ones give way
  std::vector<Loop*> loops_;  // while serving; each loop asks the others to make room
  std::atomic<size_t> open_{0};      // connections open, in all loops
  std::atomic<size_t> listening_{0};  // loops still taking connections
};
