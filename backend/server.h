#pragma once
// The backend's HTTP and HTTPS server: cpp-httplib's routing and replies over
// connections whose every wait is bounded, so callers that send slowly or
// not at all can't keep the others waiting.

#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/ssl.h>

// The TLS context with the certificate an HTTPS server presents.
using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// An httplib::Server whose workers take a connection only while it has a
// request to answer. Connections between requests wait in epoll sets and
// hold no worker, so idle callers cost a descriptor and nothing more. Each TLS
// handshake, and each request with its answer, must be done within a time
// limit however steadily its bytes trickle in. A connection stays open for
// up to 1,000 requests and 75 s without one; when descriptors run short the
// connection idle longest gives way to a new caller.
class Server : public httplib::Server {
 public:
  // Serves plain HTTP when tls is null, else HTTPS with its certificate.
  explicit Server(TlsContext tls);
  ~Server() override;

  // Binds to address and port, 0 for a free one, and listens; returns the
  // port bound, or -1.
  int bindTo(const std::string& address, int port);

  // Serves until stop(), then answers the requests already in hand, closes
  // every connection and returns; false when serving failed.
  bool serve();

 private:
  struct Link;  // one open connection and where it waits

  // An epoll set of connections and the workers that answer them.
  struct Shard {
    int epoll = -1;
    std::atomic<size_t> connections{0};  // open connections that wait in it
    std::mutex mutex;                    // guards idle
    std::list<Link*> idle;               // its connections waiting for a request, longest waiting first
  };

  bool process_and_close_socket(socket_t sock) override;
  void work(Shard& shard);
  bool answer(Link& link);
  void take(Link& link);
  void keep(Link* link, int op);
  void drop(Link* link);
  void cut(Link& link);
  void cutLongestIdle();
  void sweep();
  void finish();

  TlsContext tls_;
  std::array<Shard, 8> shards_;  // eight sets of eight workers
  size_t nextShard_ = 0;         // the set a new connection is offered first, for the accept loop
  int wake_ = -1;  // an eventfd, readable once the workers are to end
  size_t capacity_ = 0;  // how many connections may be open before idle ones give way
  std::vector<std::thread> workers_;
  std::thread sweeper_;

  std::atomic<size_t> open_{0};        // connections open
  std::atomic<bool> stopping_{false};  // set once the accept loop has ended
  std::mutex mutex_;                   // for changed_
  std::condition_variable changed_;    // a connection closed while stopping, or stopping began
};
