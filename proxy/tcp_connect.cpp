// The name lookup and the connection set-up over the platform's socket calls.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "proxy/tcp.h"

TcpAddresses (*tcpLookUp)(const std::string&, uint16_t) = lookUpAddresses;

namespace {

// One lookup's outcome, shared by the thread that makes it and the caller
// that may have stopped waiting for it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<TcpAddresses> addresses;
};

// The lookup on a thread of its own, waited for until the deadline: the
// platform's lookup has no deadline, and a name server that never answers
// would hold it for as long as the platform likes. A lookup given up on ends
// on its own, and its outcome with it.
std::optional<TcpAddresses> lookUpBy(const std::string& host, uint16_t port, Deadline deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port, lookUp = tcpLookUp] {
      TcpAddresses found = lookUp(host, port);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->addresses = std::move(found);
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: no lookup either
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  lookup->done.wait_until(lock, deadline, [&] { return lookup->addresses.has_value(); });
  return lookup->addresses;
}

}  // namespace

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
