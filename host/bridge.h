#pragma once
// The three functions the control page calls, and the watch while connected,
// over the settings record main hands them. The record and the proxy setting
// have one user, the bridge's line (host/task_line.h): goConnect and
// goDisconnect run on it as tasks, one at a time in the order they came, and
// the watch's news (a change heard, a check answered, a new connection) runs
// on it too, between them. goState reads what the line publishes as each
// task begins and after it ends, so it never waits for a task and never
// writes. Failures come back as a message text for the page, "" is success.
//
// A settings file that couldn't be read at the start is read again at each
// connect or disconnect, and one a save failed to update is saved again;
// goState asks the line to try that by itself when the file is behind.
//
// The bridge outlives every window: a window's calls reach it from that
// window's threads until the window has gone, and what changes by itself
// goes to the listener attached at the time, if any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "host/task_line.h"
#include "proxy/location_check.h"
#include "proxy/watch.h"
#include "settings/settings.h"

class Bridge {
 public:
  // How a connect asks whether a location answers, and the watch checks it.
  using LocationCheck =
      std::function<LocationAnswer(const std::string& host, uint16_t port, std::chrono::milliseconds within)>;

  // Settles the record an earlier run left against what is in force, as a
  // start does. The program asks the locations themselves; a test of what
  // comes after the check hands a stand-in instead of a proxy at every
  // address it names. The check must own what it uses: the watch's checks
  // may end after the bridge.
  explicit Bridge(Settings& settings, LocationCheck check = checkLocation);
  // Ends the watch, then the line once the tasks posted by then have run.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // goState: "install_id", "connected" (the label, or "" when the proxy is
  // not ours), "under_way" (the call running now: "connect", "disconnect"
  // or ""), "warning", "notice", "values_lost" and "since" (when the
  // connection began, in milliseconds since the Unix epoch; 0 when not
  // connected or not known). Beside a connect or a disconnect it gives the
  // state as it was when that call began. From any thread, at once.
  nlohmann::json state();

  // goConnect: points the system proxy at host:port and remembers label as
  // the connection, once the location's proxy has answered; a location that
  // doesn't answer, or an empty label, switches nothing, and nor does a
  // connect whose abandon is stopped before its first write (the window
  // that asked for it closed). Waits for its turn on the line.
  std::string connect(const std::string& host, int64_t port, const std::string& label, std::stop_token abandon = {});

  // goDisconnect: puts the user's own proxy setting back, from the copy when
  // the file can't be read, and says so when the file couldn't be saved. With
  // the user's values lost it switches the manual proxy off.
  std::string disconnect();

  // Keeps watch while the record says connected, from now (at once, when it
  // does already) until the bridge ends. A connect's watch begins before its
  // first write.
  void keepWatch();

  // From now on what changes by itself (someone else's change let go of the
  // proxy, the warning that the location doesn't answer came or went, a file
  // caught up with) is told to stateChanged, called on the line; nothing
  // detaches. Once it returns the listener before is no longer called, so a
  // window detaches before it goes. Never from the listener itself.
  void listen(std::function<void()> stateChanged);

  // Returns once every task posted before it has run: for a test that reads
  // the record itself.
  void finishTasks();

  // How many pieces of news (from the watch, or a catch-up goState asked
  // for) the line has handled so far, and a wait, bounded, until it has
  // handled more than `beyond`: for a test that must know the watch's news
  // was looked at, whatever came of it.
  uint64_t newsHandled() const;
  bool waitForNewsBeyond(uint64_t beyond, std::chrono::milliseconds within) const;

 private:
  // What goState answers, as the line last published it.
  struct Published {
    nlohmann::json state;
    bool fileBehind = false;  // the file couldn't be read or a save of it failed
    uint64_t news = 0;        // pieces of news handled
  };

  std::string runCall(const char* name, std::function<std::string()> work);
  void postEvent(std::function<void()> work);
  void publish(const std::string& underWay);
  nlohmann::json stateOfRecord(const std::string& underWay) const;

  std::string connectOnLine(const std::string& host, int64_t port, const std::string& label,
                            const std::stop_token& abandon);
  std::string disconnectOnLine();
  void settle();
  WinError catchUpWithTheFile(Patience patience);

  bool connectedOnRecord() const;
  void endTask();
  bool letGoUnlessOurs();
  void letGoOfTheirs();
  void followRecordWithWatch(FirstCheck first);
  void watchOver(const std::string& address, FirstCheck first);
  void stopWatch();
  void reconsider();
  void coverNewConnections();
  void setWarning(bool on);
  void tellListener();

  Settings& settings_;
  const LocationCheck check_;

  // The line's own, touched by its tasks alone.
  // What the host found by itself, for the page: set by a start that let go
  // of a proxy or found the values lost, or by someone else's change let go
  // of; cleared by the next connect or disconnect.
  std::string notice_;
  bool valuesLost_ = false;
  // The watch's warning that the location doesn't answer, "" without one.
  std::string warning_;
  bool watching_ = false;
  std::unique_ptr<Watch> watch_;
  std::string watchedAddress_;
  // Numbers each watch, so news a stopped one posted is known as stale.
  uint64_t watchNumber_ = 0;

  mutable std::mutex publishedMutex_;
  mutable std::condition_variable newsChanged_;
  Published published_;
  uint64_t news_ = 0;  // the line's count, published
  std::atomic<bool> catchUpPosted_{false};

  std::mutex listenerMutex_;
  std::function<void()> listener_;

  // Last: it ends first, while everything its tasks touch still stands.
  TaskLine line_;
};
