#include "server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "connection.h"

namespace {

using Clock = Connection::Clock;
using namespace std::chrono_literals;

// Workers answering requests: far more than the few connections a page
// opens, so that slow callers holding some of them leave the rest free. They
// are split evenly among the epoll sets: with all of them at one set, its
// lock was the busiest thing in the program.
constexpr size_t workerCount = 64;

// How long a request, or a TLS handshake, may take to arrive and be answered
// in all, from its first byte. A caller that sends a byte now and then is cut
// off at the end of it, not kept for as long as it trickles.
constexpr auto requestLimit = 10s;

// Requests one connection may carry, and how long it may wait for the next
// one, as nginx has them by default.
constexpr size_t requestsPerConnection = 1000;
constexpr time_t idleSeconds = 75;

// How often connections idle for longer than allowed are looked for.
constexpr auto sweepStep = 1s;

// Descriptors kept back from connections for everything else the program
// opens: its listening socket, the locations file when it is read again, the
// workers' epoll sets.
constexpr rlim_t descriptorReserve = 64;

// cpp-httplib's accept loop runs each accepted connection as a task; here the
// task only hands the connection to the workers, so it runs at once.
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

// How many connections may be open at once before the one idle longest gives way.
size_t connectionCapacity() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= descriptorReserve) return 1;
  return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur - descriptorReserve, SIZE_MAX));
}

}  // namespace

struct Server::Link {
  explicit Link(socket_t sock) : connection(sock) {}

  Connection connection;
  Shard* shard = nullptr;            // the set it waits in
  bool secured = false;              // the TLS handshake is done
  size_t answered = 0;               // requests answered on it so far
  bool idle = false;                 // listed in its set's idle list, at place
  std::list<Link*>::iterator place;
  Clock::time_point idleSince;
};

Server::Server(TlsContext tls)
    : tls_(std::move(tls)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  new_task_queue = [] { return new HandOver; };
  // Each reply goes out whole as soon as it is ready, never held back for
  // the caller's acknowledgement of the one before.
  set_tcp_nodelay(true);
  // Replies name these in their Keep-Alive header, and the workers keep to them.
  set_keep_alive_max_count(requestsPerConnection);
  set_keep_alive_timeout(idleSeconds);
  // The wake-up stays readable once set, so every worker sees it.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  for (Shard& shard : shards_) {
    shard.epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_ctl(shard.epoll, EPOLL_CTL_ADD, wake_, &event);
  }
}

Server::~Server() {
  if (wake_ >= 0) close(wake_);
  for (Shard& shard : shards_)
    if (shard.epoll >= 0) close(shard.epoll);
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

bool Server::serve() {
  if (wake_ < 0) return false;
  for (Shard& shard : shards_)
    if (shard.epoll < 0) return false;
  capacity_ = connectionCapacity();
  for (size_t i = 0; i < workerCount; ++i) workers_.emplace_back([this, i] { work(shards_[i % shards_.size()]); });
  sweeper_ = std::thread([this] { sweep(); });
  bool served = listen_after_bind();
  finish();
  return served;
}

// The library's accept loop hands each new connection here. It waits with
// the idle ones for its first bytes, in the set with the fewest connections:
// slow callers fill their set's count as they hold its workers, and sets
// with as many take turns.
bool Server::process_and_close_socket(socket_t sock) {
  auto* link = new Link(sock);
  size_t first = nextShard_++;
  link->shard = &shards_[first % shards_.size()];
  for (size_t i = 1; i < shards_.size(); ++i) {
    Shard& shard = shards_[(first + i) % shards_.size()];
    if (shard.connections < link->shard->connections) link->shard = &shard;
  }
  ++link->shard->connections;
  if (++open_ > capacity_) cutLongestIdle();
  keep(link, EPOLL_CTL_ADD);
  return true;
}

// One worker: takes the next connection with something to read, answers it
// and puts it back to wait, until the wake-up says the server is done.
void Server::work(Shard& shard) {
  for (;;) {
    epoll_event event{};
    int n = epoll_wait(shard.epoll, &event, 1, -1);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (!event.data.ptr) return;
    auto* link = static_cast<Link*>(event.data.ptr);
    take(*link);
    if (answer(*link))
      keep(link, EPOLL_CTL_MOD);
    else
      drop(link);
  }
}

// Completes the TLS handshake if it is due and answers the requests the
// caller has sent; true when the connection stays open for the next.
bool Server::answer(Link& link) {
  Connection& connection = link.connection;
  if (tls_ && !link.secured) {
    connection.startClock(requestLimit);
    if (!connection.acceptTls(*tls_)) return false;
    link.secured = true;
    if (!connection.hasUnread()) return true;
  }
  // Requests sent one after another without waiting are answered in a row;
  // epoll reports those not read from the socket yet.
  do {
    connection.startClock(requestLimit);
    bool last = ++link.answered >= keep_alive_max_count_ || stopping_;
    bool closed = false;
    if (!process_request(connection, last, closed, nullptr) || !connection.flush() || closed || last) return false;
  } while (connection.hasUnread());
  return true;
}

// Takes link off its idle list, if it is still there, for a worker.
void Server::take(Link& link) {
  std::lock_guard<std::mutex> lock(link.shard->mutex);
  if (!link.idle) return;
  link.shard->idle.erase(link.place);
  link.idle = false;
}

// Lists link as idle and has epoll report its next bytes to one worker (op
// adds a new connection or rearms a known one). Once stopping it is closed.
void Server::keep(Link* link, int op) {
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(link->shard->mutex);
    if (!stopping_) {
      link->idleSince = Clock::now();
      link->place = link->shard->idle.insert(link->shard->idle.end(), link);
      link->idle = listed = true;
    }
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = link;
  if (!listed || epoll_ctl(link->shard->epoll, op, link->connection.socket(), &event) != 0) {
    take(*link);
    drop(link);
  }
}

// Closes link, which no list holds any more.
void Server::drop(Link* link) {
  --link->shard->connections;
  delete link;
  --open_;
  if (stopping_) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
}

// Ends an idle connection, with its set's mutex held. Only the worker its
// last event goes to frees it, so the socket is shut rather than closed:
// that event comes at once and shows the caller gone.
void Server::cut(Link& link) {
  shutdown(link.connection.socket(), SHUT_RDWR);
  link.shard->idle.erase(link.place);
  link.idle = false;
}

// Cuts the connection that has waited longest for a request, if one waits.
void Server::cutLongestIdle() {
  Shard* longest = nullptr;
  Clock::time_point since = Clock::time_point::max();
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (!shard.idle.empty() && shard.idle.front()->idleSince < since) {
      longest = &shard;
      since = shard.idle.front()->idleSince;
    }
  }
  if (!longest) return;
  std::lock_guard<std::mutex> lock(longest->mutex);
  if (!longest->idle.empty()) cut(*longest->idle.front());
}

// Cuts the connections that waited longer than the idle limit for a request.
void Server::sweep() {
  std::unique_lock<std::mutex> wait(mutex_);
  while (!stopping_) {
    changed_.wait_for(wait, sweepStep);
    Clock::time_point now = Clock::now();
    auto limit = std::chrono::seconds(keep_alive_timeout_sec_);
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      while (!shard.idle.empty() && now - shard.idle.front()->idleSince >= limit) cut(*shard.idle.front());
    }
  }
}

// After the accept loop ended: answers the requests already sent, closes
// the connections without one, and ends the workers once none is open.
void Server::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto next = shard.idle.begin(); next != shard.idle.end();) {
      Link* link = *next++;
      if (!link->connection.hasInput()) cut(*link);
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_ == 0; });
  }
  uint64_t one = 1;
  ssize_t woken = ::write(wake_, &one, sizeof one);  // can fail only past 2^64 - 2
  (void)woken;
  for (std::thread& worker : workers_) worker.join();
  sweeper_.join();
}
