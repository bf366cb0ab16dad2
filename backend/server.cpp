#include "server.h"

#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <list>
#include <thread>
#include <vector>

#include "connection.h"
#include "limits.h"
#include "reply.h"
#include "request.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes read from a connection at a time: a whole header of the usual size.
constexpr size_t readSize = 16 * 1024;

// Replies gathered for one connection before they go out: a caller that
// sends requests one after another without reading the replies gets no more
// than this kept for it.
constexpr size_t outputBatch = 64 * 1024;

// Room kept in a connection's buffers once they are empty; larger ones are
// given back, so that waiting connections stay small.
constexpr size_t keptBuffer = 4 * 1024;

// How long a loop takes no connections after the process ran out of descriptors.
constexpr auto acceptPause = 100ms;

// Connections one loop accepts in a row before it turns to its others.
constexpr int acceptBatch = 64;

constexpr int eventBatch = 256;

// How many connections may be open at once before the one idle longest gives way.
size_t connectionCapacity() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= limits::descriptorReserve) return 1;
  return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur - limits::descriptorReserve, SIZE_MAX));
}

// The time limit a connection is under, by what it waits for.
enum Timer {
  freshTimer,   // a new connection's first byte of a request (its handshake over TLS)
  headerTimer,  // the rest of a request's header, from its first byte
  idleTimer,    // the next request on a kept connection
  sendTimer,    // the caller to take more of a reply
  lingerTimer,  // the caller to close after a refusal
  graceTimer,   // the first byte of a request once stopping
  timerCount,
};

// One connection in a loop.
struct Peer {
  enum class State { handshaking, waiting, arriving, sending, lingering };

  Peer(int sock, const sockaddr_storage& from) : link(sock, from) {}

  Connection link;
  State state = State::waiting;
  bool closing = false;  // closed once the output is sent
  bool linger = false;   // ... after what the caller still sends is read and dropped
  bool closed = false;   // to be freed at the end of the loop's round
  uint32_t events = EPOLLIN;  // what epoll reports for it
  Timer timer = freshTimer;
  std::list<Peer*>::iterator place;  // in its loop's list for timer
  Clock::time_point deadline;
  std::string input;    // read, not yet answered
  size_t scanned = 0;   // how far input was searched for the header's end
  std::string output;   // replies not yet sent, from sent on
  size_t sent = 0;
  size_t answered = 0;  // requests answered on it
};

// Has the system drop every new caller's first handshake packet (SYN without
// ACK) on the listening socket, while the packets of handshakes under way
// and of open connections pass. Its callers then try again a second later,
// by when the socket is closed and refuses them: no caller is left
// connected without being accepted.
void refuseHandshakes(int listener) {
  // Socket filters on TCP see the segment from its TCP header on, whose
  // byte 13 holds the flags.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, TH_SYN | TH_ACK),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TH_SYN, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

}  // namespace

// One thread's share of the connections: it accepts them, reads their
// requests, answers and closes them.
class Server::Loop {
 public:
  explicit Loop(Server& server) : server_(server), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    if (epoll_ >= 0) close(epoll_);
  }

  bool ready() const { return epoll_ >= 0; }

  // Serves until stopped and every connection is closed.
  void run();

 private:
  void acceptSome(bool all);
  void add(int sock, const sockaddr_storage& from);
  void serve(Peer& peer);
  void receive(Peer& peer);
  bool answerInput(Peer& peer);
  bool flush(Peer& peer);
  void refuse(Peer& peer, int status);
  bool settle(Peer& peer, bool answeredSome);
  void want(Peer& peer, Connection::Wait wait);
  void setTimer(Peer& peer, Timer timer);
  std::chrono::milliseconds length(Timer timer) const;
  void end(Peer& peer);
  bool cutLongestIdle();
  void beginStop();
  void stopListening();
  void expire();
  int nextWait() const;
  void watchListener(bool on);

  Server& server_;
  int epoll_;
  Clock::time_point now_ = Clock::now();  // as of the latest round
  std::array<std::list<Peer*>, timerCount> timers_;  // each by deadline, soonest first
  size_t peers_ = 0;
  std::vector<Peer*> ended_;  // closed this round, freed at its end
  bool stopping_ = false;
  Clock::time_point stopBy;
  Clock::time_point settledAt_;   // once stopping, when the listening socket is given up
  bool listenerClosed_ = false;  // given up, by this loop
  bool listening_ = false;
  Clock::time_point pausedUntil_ = Clock::time_point::min();
  char scratch_[readSize];
  char listenerTag_ = 0, stopTag_ = 0;  // their addresses mark epoll's events
};

void Server::Loop::run() {
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.ptr = &stopTag_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.stopped_, &stop);
  watchListener(true);
  epoll_event events[eventBatch];
  while (!listenerClosed_ || peers_ > 0) {
    int n = epoll_wait(epoll_, events, eventBatch, nextWait());
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenerTag_) {
        acceptSome(false);
      } else if (tag == &stopTag_) {
        beginStop();
      } else {
        auto* peer = static_cast<Peer*>(tag);
        if (!peer->closed) serve(*peer);
      }
    }
    expire();
    for (Peer* peer : ended_) delete peer;
    ended_.clear();
  }
}

// Takes waiting connections off the listening socket: a batch, or all once stopping.
void Server::Loop::acceptSome(bool all) {
  for (int taken = 0; all || taken < acceptBatch; ++taken) {
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    int sock = accept4(server_.listener_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock >= 0) {
      add(sock, from);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors: the caller idle longest gives way, its descriptor
    // free once this round is over, or, with none idle, the queue waits a
    // moment rather than be asked again at once.
    if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && cutLongestIdle()) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK && !all) {
      watchListener(false);
      pausedUntil_ = now_ + acceptPause;
    }
    return;
  }
}

void Server::Loop::add(int sock, const sockaddr_storage& from) {
  // Each reply goes out whole as soon as it is ready, never held back for
  // the caller's acknowledgement of the one before.
  int yes = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto* peer = new Peer(sock, from);
  ++peers_;
  Timer timer = stopping_ ? graceTimer : freshTimer;
  peer->timer = timer;
  peer->place = timers_[timer].insert(timers_[timer].end(), peer);
  peer->deadline = now_ + length(timer);
  if (++server_.open_ > server_.capacity_) cutLongestIdle();
  if (server_.tls_) {
    peer->state = Peer::State::handshaking;
    if (!peer->link.startTls(*server_.tls_)) return end(*peer);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = peer;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event) != 0) end(*peer);
}

// Does what peer's state calls for now that epoll reported it.
void Server::Loop::serve(Peer& peer) {
  switch (peer.state) {
    case Peer::State::handshaking: {
      Connection::Wait wait;
      if (peer.link.handshake(wait)) {
        peer.state = Peer::State::waiting;
        receive(peer);
      } else if (wait == Connection::Wait::never) {
        end(peer);
      } else {
        want(peer, wait);
      }
      return;
    }
    case Peer::State::waiting:
    case Peer::State::arriving:
      return receive(peer);
    case Peer::State::sending:
      if (answerInput(peer)) receive(peer);
      return;
    case Peer::State::lingering:
      if (!peer.link.drain()) end(peer);
      return;
  }
}

// Reads what the caller sent and answers each request whose header is whole.
void Server::Loop::receive(Peer& peer) {
  for (;;) {
    Connection::Wait wait;
    ssize_t n = peer.link.read(scratch_, sizeof scratch_, wait);
    if (n < 0) {
      if (wait == Connection::Wait::never) return end(peer);
      return want(peer, wait);
    }
    if (peer.state == Peer::State::waiting) {
      peer.state = Peer::State::arriving;
      setTimer(peer, headerTimer);
    }
    peer.input.append(scratch_, static_cast<size_t>(n));
    if (!answerInput(peer)) return;
    // A short read emptied the socket; TLS may hold more that it has read ahead.
    if (static_cast<size_t>(n) < sizeof scratch_ && !peer.link.hasBuffered()) return want(peer, Connection::Wait::readable);
  }
}

// Answers the requests whose headers are whole in peer's input, a batch at a
// time, and sends the replies. True when the connection waits for more input.
bool Server::Loop::answerInput(Peer& peer) {
  bool answeredSome = false;
  for (;;) {
    while (!peer.closing && peer.output.size() < outputBatch) {
      size_t end = headerEnd(peer.input, peer.scanned);
      if (end == 0) {
        if (int status = overlong(peer.input)) refuse(peer, status);
        break;
      }
      Request request;
      if (int status = parseRequest(std::string_view(peer.input).substr(0, end), request)) {
        refuse(peer, status);
        break;
      }
      bool more = peer.input.size() > end;
      // Once stopping, a connection is kept only for requests already sent.
      bool keep = request.keepAlive && ++peer.answered < limits::requestsPerConnection && (!stopping_ || more);
      CallerAddress caller = [&peer]() -> const std::string& { return peer.link.callerAddress(); };
      writeReply(answer(request, caller, server_.directory_), request.method == "HEAD", keep, peer.output);
      peer.input.erase(0, end);
      peer.scanned = 0;
      answeredSome = true;
      if (!keep) {
        peer.closing = true;
        peer.linger = more;
        peer.input.clear();
      }
    }
    if (!flush(peer)) return false;
    size_t scanned = peer.scanned;
    if (headerEnd(peer.input, scanned) == 0) break;
  }
  return settle(peer, answeredSome);
}

// Sends peer's output. True once it is all gone and the connection stays
// open; false while the caller has yet to take it, or once it is closed.
bool Server::Loop::flush(Peer& peer) {
  bool moved = false;
  while (peer.sent < peer.output.size()) {
    Connection::Wait wait;
    ssize_t n = peer.link.write(peer.output.data() + peer.sent, peer.output.size() - peer.sent, wait);
    if (n < 0) {
      if (wait == Connection::Wait::never) {
        end(peer);
        return false;
      }
      if (moved || peer.state != Peer::State::sending) setTimer(peer, sendTimer);
      peer.state = Peer::State::sending;
      want(peer, wait);
      return false;
    }
    peer.sent += static_cast<size_t>(n);
    moved = true;
  }
  peer.output.clear();
  peer.sent = 0;
  if (peer.output.capacity() > keptBuffer) std::string().swap(peer.output);
  if (!peer.closing) return true;
  if (!peer.linger) {
    end(peer);
    return false;
  }
  peer.link.finishSending();
  peer.state = Peer::State::lingering;
  setTimer(peer, lingerTimer);
  want(peer, Connection::Wait::readable);
  if (!peer.link.drain()) end(peer);
  return false;
}

// Answers with status and closes the connection once that is sent, reading
// nothing more of the request.
void Server::Loop::refuse(Peer& peer, int status) {
  writeReply(statusReply(status), false, false, peer.output);
  peer.closing = true;
  peer.linger = true;
  peer.input.clear();
}

// After the replies went out: waits for the rest of a request begun, or for
// the next one, which once stopping is not waited for. A request begun after
// one answered counts from now. True while the connection stays open.
bool Server::Loop::settle(Peer& peer, bool answeredSome) {
  if (!peer.input.empty()) {
    if (answeredSome || peer.state != Peer::State::arriving) setTimer(peer, headerTimer);
    peer.state = Peer::State::arriving;
    return true;
  }
  if (peer.input.capacity() > keptBuffer) std::string().swap(peer.input);
  if (peer.state == Peer::State::waiting) return true;
  if (stopping_) {
    end(peer);
    return false;
  }
  peer.state = Peer::State::waiting;
  setTimer(peer, idleTimer);
  return true;
}

void Server::Loop::want(Peer& peer, Connection::Wait wait) {
  uint32_t events = wait == Connection::Wait::writable ? EPOLLOUT : EPOLLIN;
  if (events == peer.events) return;
  epoll_event event{};
  event.events = events;
  event.data.ptr = &peer;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, peer.link.socket(), &event) != 0) return end(peer);
  peer.events = events;
}

// Puts peer under timer, from now.
void Server::Loop::setTimer(Peer& peer, Timer timer) {
  timers_[timer].splice(timers_[timer].end(), timers_[peer.timer], peer.place);
  peer.timer = timer;
  peer.deadline = now_ + length(timer);
}

std::chrono::milliseconds Server::Loop::length(Timer timer) const {
  static constexpr std::chrono::milliseconds fixed[timerCount] = {
      {}, {}, limits::idleTime, limits::sendTime, limits::lingerTime, limits::stopGrace};
  return timer == freshTimer || timer == headerTimer ? server_.headerTime_ : fixed[timer];
}

// Closes peer once the round is over, as epoll may still have reported it
// in this one; closing its socket then takes it out of the epoll set.
void Server::Loop::end(Peer& peer) {
  if (peer.closed) return;
  peer.closed = true;
  timers_[peer.timer].erase(peer.place);
  --peers_;
  --server_.open_;
  ended_.push_back(&peer);
}

// Closes the connection that has waited longest for a request, new or
// kept, if one waits.
bool Server::Loop::cutLongestIdle() {
  Peer* longest = nullptr;
  for (Timer timer : {freshTimer, idleTimer}) {
    if (timers_[timer].empty()) continue;
    Peer* first = timers_[timer].front();
    if (!longest || first->deadline - length(timer) < longest->deadline - length(longest->timer)) longest = first;
  }
  if (!longest) return false;
  end(*longest);
  return true;
}

// Takes no new TCP handshakes from here on, accepts those under way until
// they settle, then closes the listening socket. Connections waiting for a
// request get a moment for one already on its way, and from now on every
// connection is kept only for requests its caller already sent.
void Server::Loop::beginStop() {
  if (stopping_) return;
  stopping_ = true;
  stopBy = now_ + limits::stopTime;
  settledAt_ = now_ + limits::handshakeSettle;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, server_.stopped_, nullptr);
  refuseHandshakes(server_.listener_);
  for (Timer timer : {freshTimer, idleTimer})
    for (auto next = timers_[timer].begin(); next != timers_[timer].end();) {
      Peer* peer = *next++;
      if (!peer->link.hasInput()) setTimer(*peer, graceTimer);
    }
}

// Once the handshakes under way have settled: takes the last connections
// waiting to be accepted, and the last loop to do so closes the listening
// socket, so that callers from then on are refused at once.
void Server::Loop::stopListening() {
  acceptSome(true);
  watchListener(false);
  if (--server_.listening_ == 0) {
    acceptSome(true);
    close(server_.listener_);
    server_.listener_ = -1;
  }
}

// Closes the connections whose time is up, and, once the stop time is over, all.
void Server::Loop::expire() {
  for (std::list<Peer*>& timer : timers_)
    while (!timer.empty() && timer.front()->deadline <= now_) end(*timer.front());
  if (stopping_ && now_ >= stopBy)
    for (std::list<Peer*>& timer : timers_)
      while (!timer.empty()) end(*timer.front());
  if (!listening_ && !listenerClosed_ && now_ >= pausedUntil_) watchListener(true);
  if (stopping_ && !listenerClosed_ && now_ >= settledAt_) {
    listenerClosed_ = true;
    stopListening();
  }
}

// Milliseconds until the next deadline, for epoll_wait; -1 for none.
int Server::Loop::nextWait() const {
  Clock::time_point next = Clock::time_point::max();
  for (const std::list<Peer*>& timer : timers_)
    if (!timer.empty()) next = std::min(next, timer.front()->deadline);
  if (stopping_) next = std::min(next, listenerClosed_ ? stopBy : settledAt_);
  if (!listening_ && !listenerClosed_) next = std::min(next, pausedUntil_);
  if (next == Clock::time_point::max()) return -1;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(wait)>(wait, 0, INT32_MAX));
}

void Server::Loop::watchListener(bool on) {
  if (on == listening_) return;
  epoll_event event{};
  // Each new caller wakes one loop, not all of them.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listenerTag_;
  listening_ = epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, server_.listener_, &event) == 0 ? on : listening_;
}

Server::Server(TlsContext tls, const Directory& directory, std::chrono::milliseconds headerTime)
    : tls_(std::move(tls)), directory_(directory), headerTime_(headerTime),
      stopped_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Idle TLS connections give back their buffers; a reply may be sent in
  // pieces from a buffer that moves meanwhile.
  if (tls_)
    SSL_CTX_set_mode(tls_.get(),
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

Server::~Server() {
  if (stopped_ >= 0) close(stopped_);
  if (listener_ >= 0) close(listener_);
}

int Server::bindTo(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int bound = -1;
  for (addrinfo* at = found; at && bound < 0; at = at->ai_next) {
    int sock = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (sock < 0) continue;
    // SO_REUSEADDR for a quick restart on the same port, and never
    // SO_REUSEPORT, which would let a second backend share a port already
    // served and take half its callers. Room for a burst of callers not yet
    // accepted keeps a flood of connections from crowding out the rest.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (bind(sock, at->ai_addr, at->ai_addrlen) != 0 || listen(sock, SOMAXCONN) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      close(sock);
      continue;
    }
    listener_ = sock;
    bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  freeaddrinfo(found);
  return bound;
}

bool Server::serve() {
  if (stopped_ < 0 || listener_ < 0) return false;
  capacity_ = connectionCapacity();
  size_t count = std::max(1u, std::thread::hardware_concurrency());
  listening_ = count;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<Loop>(*this));
    if (!loops.back()->ready()) return false;
  }
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (std::thread& thread : threads) thread.join();
  return true;
}

void Server::stop() {
  uint64_t one = 1;
  ssize_t written = write(stopped_, &one, sizeof one);  // can fail only past 2^64 - 2
  (void)written;
}
