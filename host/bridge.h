#pragma once
// The three functions the control page calls, over the settings record main
// hands them. The window runs them one at a time, in the order the page
// called them, on a thread of their own; the watch while connected takes
// the record by the same turn as they do. Failures come back as a message text for the
// page, "" is success. A settings file that couldn't be read at the start is
// read again at each, and one a save failed to update is saved again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "proxy/location_check.h"
#include "proxy/watch.h"
#include "settings/settings.h"

class Bridge {
 public:
  // Settles the record an earlier run left against what is in force, as a start does.
  explicit Bridge(Settings& settings);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // goState: "install_id", "connected" (the label, or "" when the proxy is
  // not ours), "under_way", "warning", "notice" and "values_lost". Beside a
  // connect or a disconnect it answers at once, naming that call in
  // "under_way" with the state as it was before it; otherwise it answers
  // within a moment too, from the record it has, when the file is held.
  nlohmann::json state();

  // goConnect: points the system proxy at host:port and remembers label as
  // the connection, once the location's proxy has answered; a location that
  // doesn't answer, or an empty label, switches nothing.
  std::string connect(const std::string& host, int64_t port, const std::string& label);

  // goDisconnect: puts the user's own proxy setting back, from the copy when
  // the file can't be read, and says so when the file couldn't be saved. With
  // the user's values lost it switches the manual proxy off.
  std::string disconnect();

  // Keeps watch while the record says connected, from now (at once, when it
  // does already) and after each connect or disconnect, until stopWatching.
  // tellPage tells the page, from the watch's thread, that the state changed
  // by itself: someone else's change let go of the proxy, or the warning
  // that the location doesn't answer came or went.
  void keepWatch(std::function<void()> tellPage);
  // Ends the watch for good; before the window goes.
  void stopWatching();

 private:
  class Turn;

  // The watch over the record's connection, when connected and watching.
  void startWatch(FirstCheck first);
  void stopWatch();
  bool connectedOnRecord() const;
  bool reconsider();
  void coverNewConnections();
  void setWarning(bool on);
  void tellPage();
  std::string connectInTurn(const std::string& host, int64_t port, const std::string& label);
  std::string disconnectInTurn();

  nlohmann::json stateOfRecord(const std::string& underWay) const;
  void settle();
  WinError catchUpWithTheFile(Patience patience);

  Settings& settings_;
  // What the host found by itself, for the page: set by a start that let go
  // of a proxy or found the values lost, cleared by the next connect or disconnect.
  std::string notice_;
  bool valuesLost_ = false;
  // The watch's warning that the location doesn't answer, "" without one;
  // written by the watch's thread under mutex_.
  std::string warning_;

  // The record has one user at a time. goState may run beside a connect or a
  // disconnect that has it (a check may take seconds, a save may wait out a
  // busy file): it then answers with the state as it was when that call took
  // the record, and leaves the record alone.
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
  nlohmann::json stateWhenTaken_;

  // The watch, under a lock of its own: a callback under way, which stop()
  // waits for, may be waiting for the record.
  std::mutex watchMutex_;
  bool watching_ = false;
  std::function<void()> tellPage_;
  std::unique_ptr<Watch> watch_;
};

// How connect asks whether a location answers: checkLocation. The program
// never changes it; a test of what comes after the check puts a stand-in here
// instead of a proxy at every address it names.
extern LocationAnswer (*locationCheck)(const std::string& host, uint16_t port, std::chrono::milliseconds within);

// Stopped once the window starts closing (main hands it the window's): a
// connect that hasn't switched by then switches nothing.
extern std::stop_token windowClosing;
