// The name lookup and the connection set-up over the platform's socket calls.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "proxy/tcp.h"

TcpAddresses (*tcpLookUp)(const std::string&, uint16_t) = lookUpAddresses;

namespace {

// One lookup's outcome, there once its thread has it.
struct Lookup {
  std::optional<TcpAddresses> addresses;
};

// The lookups under way, by name and port, shared by every check.
struct Lookups {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::pair<std::string, uint16_t>, std::shared_ptr<Lookup>> underWay;
};

// Made once and never destroyed: a lookup's thread may outlive main.
Lookups& lookups() {
  static Lookups* all = new Lookups;
  return *all;
}

// The lookup on a thread of its own, waited for until the deadline: the
// platform's lookup has no deadline, and a name server that never answers
// would hold it for as long as the platform likes. A lookup given up on ends
// on its own, and its outcome with it. While it runs, a check of the same name
// waits for it rather than asking again, and a check of another name starts
// one only while fewer than tcpLookupsAtOnce run, else waits for a place: a
// check repeated every few seconds against a name server that never answers
// leaves one thread, not one per check.
std::optional<TcpAddresses> lookUpBy(const std::string& host, uint16_t port, Deadline deadline) {
  Lookups& all = lookups();
  auto name = std::make_pair(host, port);
  std::unique_lock<std::mutex> lock(all.mutex);
  bool placed = all.changed.wait_until(lock, deadline, [&] {
    return all.underWay.count(name) != 0 || all.underWay.size() < tcpLookupsAtOnce;
  });
  if (!placed) return std::nullopt;
  std::shared_ptr<Lookup>& lookup = all.underWay[name];
  if (!lookup) {
    lookup = std::make_shared<Lookup>();
    try {
      // The thread takes the lock to hand its outcome over, so it can't end before it is in the table.
      std::thread([&all, name, lookup, lookUp = tcpLookUp] {
        TcpAddresses found = lookUp(name.first, name.second);
        std::lock_guard<std::mutex> lock(all.mutex);
        lookup->addresses = std::move(found);
        all.underWay.erase(name);
        all.changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      all.underWay.erase(name);
      return std::nullopt;  // no thread to be had: no lookup either
    }
  }
  std::shared_ptr<Lookup> mine = lookup;
  all.changed.wait_until(lock, deadline, [&] { return mine->addresses.has_value(); });
  return mine->addresses;
}

}  // namespace

size_t tcpLookupsUnderWay() {
  Lookups& all = lookups();
  std::lock_guard<std::mutex> lock(all.mutex);
  return all.underWay.size();
}

bool tcpLookupsEnded(Deadline until) {
  Lookups& all = lookups();
  std::unique_lock<std::mutex> lock(all.mutex);
  return all.changed.wait_until(lock, until, [&] { return all.underWay.empty(); });
}

TcpSocket tcpConnect(const std::string& host, uint16_t port, Deadline deadline) {
  // An address literal takes no lookup, nor a thread for one.
  TcpAddresses literal = lookUpLiteral(host, port);
  std::optional<TcpAddresses> addresses = literal.empty() ? lookUpBy(host, port, deadline) : literal;
  if (!addresses) return noTcpSocket;
  std::vector<TcpSocket> underWay;
  size_t next = 0;
  Deadline nextStart = std::chrono::steady_clock::now();
  TcpSocket connected = noTcpSocket;
  while (connected == noTcpSocket) {
    Deadline now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    bool more = next < addresses->size();
    if (more && (now >= nextStart || underWay.empty())) {
      TcpSocket socket = tcpStartConnect((*addresses)[next++]);
      if (socket == noTcpSocket) continue;
      underWay.push_back(socket);
      // This address and each still to come get an even share of what is left.
      nextStart = now + (deadline - now) / (addresses->size() - next + 1);
      continue;
    }
    if (underWay.empty()) break;
    std::optional<TcpSettled> settled = tcpWaitForConnect(underWay, more ? nextStart : deadline);
    if (!settled) continue;
    TcpSocket socket = underWay[settled->index];
    underWay.erase(underWay.begin() + std::ptrdiff_t(settled->index));
    if (settled->connected) {
      connected = socket;
    } else {
      tcpClose(socket);
      nextStart = now;  // a failed address hands its share on at once
    }
  }
  for (TcpSocket socket : underWay) tcpClose(socket);
  return connected;
}
