#include "server.h"

#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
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
#include <mutex>
#include <limits>
#include <thread>
#include <vector>

#include "connection.h"
#include "exchange.h"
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
// than this kept for it, besides the list's bytes, which it shares.
constexpr size_t outputBatch = 64 * 1024;

// A connection's turn: the requests answered and the bytes sent for it
// before the loop turns to the others that are ready, so a caller that
// sends many requests at once and reads fast keeps no one else waiting.
constexpr size_t requestsPerTurn = 16;
constexpr size_t bytesPerTurn = 256 * 1024;

// Room kept in a connection's buffers once they are empty; larger ones are
// given back, so that waiting connections stay small.
constexpr size_t keptBuffer = 4 * 1024;

// How long a loop takes no connections when there is no room for one and
// none can be made, or after the process ran out of descriptors.
constexpr std::chrono::milliseconds acceptPause = 100ms;

// How long a loop takes no connections while another makes room for the one it took.
constexpr std::chrono::milliseconds roomPause = 10ms;

// Connections one loop accepts in a row before it turns to its others.
constexpr int acceptBatch = 64;

constexpr int eventBatch = 256;

// The processors this process may run on: one loop each.
size_t processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many connections may be open at once before the one idle longest
// gives way: the descriptors there are, less those kept back for the rest,
// less a loop's own two (its epoll and its wake-up) and the one each loop
// may take past the count before it sees there is no room.
size_t connectionCapacity(size_t loops) {
  rlimit limit{};
  size_t reserve = limits::descriptorReserve + 3 * loops;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= reserve) return 1;
  return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur - reserve, SIZE_MAX));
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
  Exchange exchange;
  State state = State::waiting;
  bool closed = false;   // to be freed at the end of the loop's round
  bool queued = false;   // its turn ended with more to do: served again next round
  uint32_t events = EPOLLIN;  // what epoll reports for it
  Timer timer = freshTimer;
  std::list<Peer*>::iterator place;  // in its loop's list for timer
  Clock::time_point deadline;
  uint64_t turn = 0;    // the round of its latest turn
  size_t turnRequests = 0, turnBytes = 0;  // answered and sent in it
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

constexpr Clock::rep none = std::numeric_limits<Clock::rep>::max();

}  // namespace

// One thread's share of the connections: it accepts them, reads their
// requests, answers and closes them.
class Server::Loop {
 public:
  explicit Loop(Server& server)
      : server_(server), epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
  }

  bool ready() const { return epoll_ >= 0 && wake_ >= 0; }

  // Serves until stopped and every connection is closed.
  void run();

  // Asks this loop, from another, to close the connection that has waited
  // longest for a request, to make room for a new one: one that has waited
  // since since or longer, or with headers a header arriving since then.
  // Nothing, if the one the other saw has gone meanwhile (a third loop may
  // have asked for the same one).
  void askToMakeRoom(Clock::rep since, bool headers) {
    {
      std::lock_guard<std::mutex> lock(asksMutex_);
      asks_.push_back({since, headers});
    }
    uint64_t one = 1;
    ssize_t written = write(wake_, &one, sizeof one);
    (void)written;
  }

  // When this loop's longest-idle connection began to wait, and its oldest
  // header still arriving began, as of its latest round; none for none.
  std::atomic<Clock::rep> idleSince{none}, headerSince{none};

 private:
  void acceptSome(bool all);
  void pauseAccepting(std::chrono::milliseconds length);
  Peer* add(int sock, const sockaddr_storage& from);
  void serve(Peer& peer);
  void receive(Peer& peer);
  bool answerInput(Peer& peer);
  bool flush(Peer& peer);
  bool settle(Peer& peer, bool answeredSome);
  bool turnOver(Peer& peer);
  void again(Peer& peer);
  void want(Peer& peer, Connection::Wait wait);
  void setTimer(Peer& peer, Timer timer);
  std::chrono::milliseconds length(Timer timer) const;
  void end(Peer& peer);
  Peer* longestIdle(const Peer* except, bool headers, bool probe = false) const;
  enum class Room { none, here, elsewhere };  // where a connection gives way
  Loop* roomIn(const Peer* newcomer, Clock::rep& since, bool& headers) const;
  Clock::rep since(const Peer& peer) const { return (peer.deadline - length(peer.timer)).time_since_epoch().count(); }
  Room makeRoom(const Peer* newcomer);
  void madeRoomAsked();
  void publish();
  void beginStop();
  void stopListening();
  void expire();
  int nextWait() const;
  void watchListener(bool on);

  Server& server_;
  int epoll_;
  int wake_;  // an eventfd: another loop asked for room
  struct Ask {
    Clock::rep since;
    bool headers;
  };
  std::mutex asksMutex_;
  std::vector<Ask> asks_;  // from other loops, under asksMutex_
  Clock::time_point now_ = Clock::now();  // as of the latest round
  uint64_t round_ = 0;
  std::array<std::list<Peer*>, timerCount> timers_;  // each by deadline, soonest first
  size_t peers_ = 0;
  std::vector<Peer*> ended_;  // closed this round, freed at its end
  std::vector<Peer*> queued_, serving_;  // to be served again next round, and those of this round
  bool stopping_ = false;
  Clock::time_point stopBy;
  Clock::time_point settledAt_;   // once stopping, when the listening socket is given up
  bool listenerClosed_ = false;  // given up, by this loop
  bool listening_ = false;
  Clock::time_point pausedUntil_ = Clock::time_point::min();
  char scratch_[readSize];
  char listenerTag_ = 0, stopTag_ = 0, wakeTag_ = 0;  // their addresses mark epoll's events
};

void Server::Loop::run() {
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.ptr = &stopTag_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.stopped_, &stop);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = &wakeTag_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake);
  watchListener(true);
  epoll_event events[eventBatch];
  while (!listenerClosed_ || peers_ > 0) {
    int n = epoll_wait(epoll_, events, eventBatch, queued_.empty() ? nextWait() : 0);
    now_ = Clock::now();
    ++round_;
    serving_.swap(queued_);
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenerTag_) {
        acceptSome(false);
      } else if (tag == &stopTag_) {
        beginStop();
      } else if (tag == &wakeTag_) {
        madeRoomAsked();
      } else {
        auto* peer = static_cast<Peer*>(tag);
        if (!peer->closed) serve(*peer);
      }
    }
    // Those whose turn ended with more to do come after every one epoll
    // reported, each once a round.
    for (size_t i = 0; i < serving_.size(); ++i) {
      Peer* peer = serving_[i];
      if (!peer) continue;
      peer->queued = false;
      if (!peer->closed) serve(*peer);
    }
    serving_.clear();
    expire();
    for (Peer* peer : ended_) delete peer;
    ended_.clear();
    publish();
  }
}

// Takes waiting connections off the listening socket: a batch, or all once
// stopping. Each one the loop takes sends it to the back of the loops
// waiting for the next, so new callers are shared among the loops even
// when few come.
void Server::Loop::acceptSome(bool all) {
  bool took = false;
  for (int taken = 0; all || taken < acceptBatch; ++taken) {
    // Past the connections there is room for, by one a loop at most: the
    // rest wait to be accepted until others have given way.
    if (!all && server_.open_ >= server_.capacity_ + server_.loops_.size()) return pauseAccepting(roomPause);
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    int sock = accept4(server_.listener_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock >= 0) {
      took = true;
      Peer* peer = add(sock, from);
      // A request (a TLS handshake) that came with the connection is
      // answered now, not a round later, and the connection is no longer
      // idle. A TLS connection with nothing yet is left alone: trying its
      // handshake would take its buffers while it waits.
      if (!peer->closed && (!server_.tls_ || peer->link.hasInput())) serve(*peer);
      if (++server_.open_ <= server_.capacity_) continue;
      Room room = makeRoom(peer);
      if (room == Room::here || all) continue;
      // Room being made by another loop, or none to be made: the next
      // callers are taken once it is made, or once there is room.
      return pauseAccepting(room == Room::elsewhere ? roomPause : acceptPause);
    }
    int fault = errno;
    if (fault == EINTR || fault == ECONNABORTED) continue;
    // Out of descriptors: a connection idle longest gives way, its
    // descriptor free at once; with none, or once stopping, the queue waits
    // a moment rather than be asked again at once.
    bool out = fault == EMFILE || fault == ENFILE || fault == ENOBUFS || fault == ENOMEM;
    if (out && !all && makeRoom(nullptr) == Room::here) continue;
    if (fault != EAGAIN && fault != EWOULDBLOCK && !all) return pauseAccepting(acceptPause);
    break;
  }
  if (took && !all && server_.loops_.size() > 1 && listening_) {
    watchListener(false);
    watchListener(true);
  }
}

// Takes no connections for length.
void Server::Loop::pauseAccepting(std::chrono::milliseconds length) {
  watchListener(false);
  pausedUntil_ = now_ + length;
}

Peer* Server::Loop::add(int sock, const sockaddr_storage& from) {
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
  if (server_.tls_) {
    peer->state = Peer::State::handshaking;
    if (!peer->link.startTls(*server_.tls_)) {
      end(*peer);
      return peer;
    }
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = peer;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event) != 0) end(*peer);
  return peer;
}

// Does what peer's state calls for now that epoll reported it, or its turn came again.
void Server::Loop::serve(Peer& peer) {
  if (peer.turn != round_) {
    peer.turn = round_;
    peer.turnRequests = peer.turnBytes = 0;
  }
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
    case Peer::State::sending:
      // Requests already read are answered before more is read.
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
    peer.exchange.received(scratch_, static_cast<size_t>(n));
    if (!answerInput(peer)) return;
    // A short read emptied the socket; TLS may hold more that it has read ahead.
    if (static_cast<size_t>(n) < sizeof scratch_ && !peer.link.hasBuffered()) return want(peer, Connection::Wait::readable);
  }
}

// Answers the requests whose headers are whole in peer's input, a batch at a
// time, and sends the replies, for as long as its turn lasts. True when the
// connection waits for more input.
bool Server::Loop::answerInput(Peer& peer) {
  Exchange& exchange = peer.exchange;
  CallerAddress caller = [&peer]() -> const std::string& { return peer.link.callerAddress(); };
  bool answeredSome = false;
  for (;;) {
    while (exchange.output().size() < outputBatch && peer.turnRequests < requestsPerTurn &&
           exchange.answerNext(server_.directory_, caller, stopping_)) {
      ++peer.turnRequests;
      answeredSome = true;
    }
    if (!flush(peer)) return false;
    if (!exchange.hasWholeHeader()) break;
    if (turnOver(peer)) {
      settle(peer, answeredSome);
      again(peer);
      return false;
    }
  }
  return settle(peer, answeredSome);
}

// Whether peer has had its turn for this round.
bool Server::Loop::turnOver(Peer& peer) {
  return peer.turnRequests >= requestsPerTurn || peer.turnBytes >= bytesPerTurn;
}

// Has peer served again next round, after the others.
void Server::Loop::again(Peer& peer) {
  if (peer.queued) return;
  peer.queued = true;
  queued_.push_back(&peer);
}

// Sends peer's output. True once it is all gone and the connection stays
// open; false while the caller has yet to take it, its turn is over, or
// once it is closed.
bool Server::Loop::flush(Peer& peer) {
  Output& output = peer.exchange.output();
  bool moved = false;
  while (!output.empty()) {
    if (turnOver(peer)) {
      if (moved || peer.state != Peer::State::sending) setTimer(peer, sendTimer);
      peer.state = Peer::State::sending;
      again(peer);
      return false;
    }
    Connection::Wait wait;
    ssize_t n = peer.link.write(output, wait);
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
    output.consume(static_cast<size_t>(n), keptBuffer);
    peer.turnBytes += static_cast<size_t>(n);
    moved = true;
  }
  if (!peer.exchange.closing()) return true;
  if (!peer.exchange.linger()) {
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

// After the replies went out: waits for the rest of a request begun, or for
// the next one, which once stopping is not waited for. A request begun after
// one answered counts from now; empty lines alone before a request begin it.
// True while the connection stays open.
bool Server::Loop::settle(Peer& peer, bool answeredSome) {
  peer.exchange.compact(keptBuffer);
  bool begun = peer.state == Peer::State::arriving && !answeredSome;
  if (peer.exchange.hasInput() || begun) {
    if (answeredSome || peer.state != Peer::State::arriving) setTimer(peer, headerTimer);
    peer.state = Peer::State::arriving;
    want(peer, Connection::Wait::readable);
    return true;
  }
  if (peer.state == Peer::State::waiting) return true;
  if (stopping_) {
    end(peer);
    return false;
  }
  peer.state = Peer::State::waiting;
  setTimer(peer, idleTimer);
  want(peer, Connection::Wait::readable);
  return true;
}

void Server::Loop::want(Peer& peer, Connection::Wait wait) {
  if (peer.closed) return;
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
  if (peer.closed) return;
  timers_[timer].splice(timers_[timer].end(), timers_[peer.timer], peer.place);
  peer.timer = timer;
  peer.deadline = now_ + length(timer);
}

std::chrono::milliseconds Server::Loop::length(Timer timer) const {
  static constexpr std::chrono::milliseconds fixed[timerCount] = {
      {}, {}, limits::idleTime, limits::sendTime, limits::lingerTime, limits::stopGrace};
  return timer == freshTimer || timer == headerTimer ? server_.headerTime_ : fixed[timer];
}

// Closes peer's connection now, which takes it out of the epoll set and
// frees its descriptor at once (a loop that cuts many in a round must not
// run out); the peer itself is freed once the round is over, as epoll may
// still have reported it in this one.
void Server::Loop::end(Peer& peer) {
  if (peer.closed) return;
  peer.closed = true;
  peer.link.close();
  timers_[peer.timer].erase(peer.place);
  if (peer.queued) {
    for (std::vector<Peer*>* list : {&queued_, &serving_})
      std::replace(list->begin(), list->end(), &peer, static_cast<Peer*>(nullptr));
    std::erase(queued_, nullptr);
    peer.queued = false;
  }
  --peers_;
  --server_.open_;
  ended_.push_back(&peer);
}

// The connection of this loop that has waited longest for a request, new
// or kept, other than except; with headers, failing that, the one whose
// header has been arriving longest, once past half its time. Null for none.
// With probe, a new connection whose first bytes have come but are not read
// yet is not taken for idle.
Peer* Server::Loop::longestIdle(const Peer* except, bool headers, bool probe) const {
  Peer* longest = nullptr;
  for (Timer timer : {freshTimer, idleTimer}) {
    for (Peer* peer : timers_[timer]) {
      if (peer == except || (probe && timer == freshTimer && peer->link.hasInput())) continue;
      if (!longest || peer->deadline - length(timer) < longest->deadline - length(longest->timer)) longest = peer;
      break;
    }
  }
  if (longest || !headers || timers_[headerTimer].empty()) return longest;
  Peer* oldest = timers_[headerTimer].front();
  return oldest->deadline - length(headerTimer) / 2 <= now_ ? oldest : nullptr;
}

// The loop, of all of them, whose connection should give way for a new one:
// the one that has waited longest for a request, or failing that a header
// arriving for longer than half its time. Never newcomer. Null for none;
// else since says since when it waited, headers whether it is a header.
Server::Loop* Server::Loop::roomIn(const Peer* newcomer, Clock::rep& since, bool& headers) const {
  for (bool withHeaders : {false, true}) {
    Loop* best = nullptr;
    Clock::rep bestSince = none;
    for (Loop* loop : server_.loops_) {
      Clock::rep at = none;
      if (loop == this) {
        Peer* own = longestIdle(newcomer, withHeaders, true);
        if (own) at = this->since(*own);
      } else {
        at = (withHeaders ? loop->headerSince : loop->idleSince).load(std::memory_order_relaxed);
        if (withHeaders && at != none && Clock::time_point(Clock::duration(at)) + length(headerTimer) / 2 > now_) at = none;
      }
      if (at < bestSince) bestSince = at, best = loop;
    }
    if (best) {
      since = bestSince;
      headers = withHeaders;
      return best;
    }
  }
  return nullptr;
}

// Makes room for a new connection: closes the connection that should give
// way (roomIn), or asks its loop to. Says where, or that none may.
Server::Loop::Room Server::Loop::makeRoom(const Peer* newcomer) {
  Clock::rep at = none;
  bool headers = false;
  Loop* loop = roomIn(newcomer, at, headers);
  if (!loop) return Room::none;
  if (loop != this) {
    loop->askToMakeRoom(at, headers);
    return Room::elsewhere;
  }
  Peer* peer = longestIdle(newcomer, true, true);
  if (!peer) return Room::none;
  end(*peer);
  return Room::here;
}

// Closes a connection for each new one another loop had no room for, if
// it is still one that waited as long as the other loop saw.
void Server::Loop::madeRoomAsked() {
  uint64_t count;
  ssize_t got = read(wake_, &count, sizeof count);
  (void)got;
  std::vector<Ask> asks;
  {
    std::lock_guard<std::mutex> lock(asksMutex_);
    asks.swap(asks_);
  }
  for (const Ask& ask : asks) {
    Peer* peer = longestIdle(nullptr, ask.headers, true);
    if (peer && since(*peer) <= ask.since) end(*peer);
  }
}

// Tells the other loops which of this loop's connections could give way.
void Server::Loop::publish() {
  Peer* idle = longestIdle(nullptr, false);
  idleSince.store(idle ? (idle->deadline - length(idle->timer)).time_since_epoch().count() : none,
                  std::memory_order_relaxed);
  const std::list<Peer*>& headers = timers_[headerTimer];
  headerSince.store(
      headers.empty() ? none : (headers.front()->deadline - length(headerTimer)).time_since_epoch().count(),
      std::memory_order_relaxed);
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
  // Taking connections again once there is room, or a connection that may
  // give way to the next; until then new callers wait to be accepted. Past
  // the room there is by a connection a loop (as when two loops asked a
  // third for the same one), one gives way all the same.
  if (!listening_ && !listenerClosed_ && now_ >= pausedUntil_) {
    size_t open = server_.open_, room = server_.capacity_, most = room + server_.loops_.size();
    Clock::rep at;
    bool headers;
    if (open < room || (open < most && roomIn(nullptr, at, headers))) watchListener(true);
    else if (open >= most && makeRoom(nullptr) != Room::none) pausedUntil_ = now_ + roomPause;
    else pausedUntil_ = now_ + acceptPause;
  }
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
  if (on == listening_ || server_.listener_ < 0) return;
  epoll_event event{};
  // Each new caller wakes one loop, not all of them: the first of those
  // waiting, in the order they began to watch.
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
  size_t count = processorCount();
  capacity_ = connectionCapacity(count);
  listening_ = count;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<Loop>(*this));
    if (!loops.back()->ready()) return false;
    loops_.push_back(loops.back().get());
  }
  for (auto& loop : loops) {
    threads.emplace_back([&loop] { loop->run(); });
    pthread_setname_np(threads.back().native_handle(), "fenro-loop");
  }
  for (std::thread& thread : threads) thread.join();
  loops_.clear();
  return true;
}

void Server::stop() {
  uint64_t one = 1;
  ssize_t written = write(stopped_, &one, sizeof one);  // can fail only past 2^64 - 2
  (void)written;
}
