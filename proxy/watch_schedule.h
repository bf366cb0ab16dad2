#pragma once
// When the watch while connected acts: a reconsider of the proxy setting once
// someone else's changes have gone quiet, and the location's checks, every
// so often, at once on a network change, sooner after a failure. Plain state
// over times handed in, so the rules can be followed without a clock.

#include <chrono>
#include <optional>

struct WatchTimes {
  std::chrono::milliseconds quiet{200};         // after someone else's last change, before reconsidering
  std::chrono::milliseconds quietAtMost{1000};  // after the first change, for a program that never stops writing
  std::chrono::milliseconds checkEvery{30000};  // between checks while the location answers
  std::chrono::milliseconds retryAfter{5000};   // after a check that failed
};

// Whether the first check waits its turn (just after a connect, which checked
// the location itself) or comes at once (a connected start).
enum class FirstCheck { InTurn, AtOnce };

// What a check's answer changes on the page: two failures in a row put the
// warning on, the next answer after that takes it off.
enum class WarningChange { None, On, Off };

class WatchSchedule {
 public:
  using Time = std::chrono::steady_clock::time_point;

  WatchSchedule(Time now, const WatchTimes& times, FirstCheck first);

  // Someone changed the setting: a reconsider is due once it stays quiet,
  // and at the latest quietAtMost after the first change.
  void settingsChanged(Time now);
  // Whether a reconsider is due now; it is then no longer pending.
  bool takeReconsider(Time now);

  // A network interface changed: a check is due at once, or right after the
  // one under way, which may have asked over the network as it was.
  void networkChanged(Time now);
  // Whether a check is due now; it is then under way, with no deadline of its
  // own until checkAnswered.
  bool takeCheck(Time now);
  // The answer of the check under way, and when the next one is due.
  WarningChange checkAnswered(bool answered, Time now);

  // The earliest moment something is due; none while nothing is.
  std::optional<Time> nextDeadline() const;

 private:
  WatchTimes times_;
  std::optional<Time> reconsiderAt_;
  std::optional<Time> firstChange_;  // of the changes not yet reconsidered
  std::optional<Time> checkAt_;  // none while a check is under way
  bool checkAgain_ = false;      // a network change came during the check under way
  int failuresInARow_ = 0;
};
