#pragma once
// The backend's HTTP and HTTPS server: cpp-httplib's routing and replies over
// connections whose every wait is bounded, so callers that send slowly or
// not at all can't keep the others waiting.

#include <atomic>
#include <memory>

#include <httplib.h>
#include <openssl/ssl.h>

// The TLS context with the certificate an HTTPS server presents.
using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// An httplib::Server whose connections are served by a fixed set of workers,
// many more than a handful of slow callers can hold. Each TLS handshake, and
// each request with its answer, must be done within a time limit however
// steadily its bytes trickle in, and a connection without a request gives
// way to callers waiting for a worker.
class Server : public httplib::Server {
 public:
  // Serves plain HTTP when tls is null, else HTTPS with its certificate.
  explicit Server(TlsContext tls);

  // Binds to address and port, 0 for a free one, and listens; returns the
  // port bound, or -1.
  int bindTo(const std::string& address, int port);

 private:
  bool process_and_close_socket(socket_t sock) override;

  TlsContext tls_;
  std::atomic<int> queued_{0};  // connections accepted that no worker has taken yet
};
