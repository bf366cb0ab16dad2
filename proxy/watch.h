#pragma once
// The watch while connected, on a thread of its own. It hears of a change
// to the proxy setting or the policies over it, whoever made it, and of a
// new dial-up or VPN connection or phone-book entry, from Windows' notices,
// and checks the location every so often and at once on a network change.
// It never reads or writes the setting itself and never decides anything:
// it tells its owner through the callbacks, all called on its thread, one at
// a time, and each only posts the news to the owner's line and returns. The
// owner judges on its line, where it knows what it wrote itself. Idle, it
// waits on Windows' events with the next check as its only timeout.

#include <functional>
#include <memory>

#include "proxy/watch_schedule.h"

struct WatchCallbacks {
  // The proxy setting or a policy over it changed; called once the changes
  // have gone quiet, at the latest a while after the first.
  std::function<void()> changed;
  // A dial-up, PPPoE or VPN connection was made, or an entry for one added
  // to a phone book.
  std::function<void()> newConnection;
  // Whether the location answers. Runs on a thread of its own, and may end
  // after the watch has stopped, its answer then unused: it must own what it
  // uses (the host and port by value).
  std::function<bool()> check;
  // Two checks in a row failed (true), or the location answers again after
  // that (false).
  std::function<void(bool on)> warning;
};

// Watches from its making until stop() or its end. One at a time in a
// process: the dial-up notice is the process's one. Changes made after the
// constructor returns are heard, so an owner that makes it before its own
// first write hears everything written from then on.
class Watch {
 public:
  Watch(WatchCallbacks callbacks, FirstCheck first, const WatchTimes& times = {});
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Ends the watch: it waits for a callback under way, but never for a
  // check, whose answer is dropped. Not from a callback.
  void stop();

  // How many times the thread has woken so far, for the benchmark.
  unsigned wakeUps() const;

 private:
  struct Room;
  std::unique_ptr<Room> room_;
};
