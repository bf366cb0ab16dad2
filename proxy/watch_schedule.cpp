/*
 * Keeps the times at which the watch is to reconsider the setting and check the location; it waits
 * for nothing itself and takes the current time from its caller. A take function that returns true
 * clears its time, so the caller must act on it. After takeCheck no check is due until
 * checkAnswered reports the outcome and sets the next one.
 */
#include "proxy/watch_schedule.h"

#include <algorithm>

WatchSchedule::WatchSchedule(Time now, const WatchTimes& times, FirstCheck first)
    : times_(times), checkAt_(first == FirstCheck::AtOnce ? now : now + times.checkEvery) {}

void WatchSchedule::settingsChanged(Time now) {
  if (!firstChange_) firstChange_ = now;
  // Each change puts the moment off, up to a limit counted from the first. With quiet 2 s and
  // quietAtMost 10 s, changes every second from 0 move it to 2, 3, 4 and on, but not past 10.
  reconsiderAt_ = std::min(now + times_.quiet, *firstChange_ + times_.quietAtMost);
}

bool WatchSchedule::takeReconsider(Time now) {
  if (!reconsiderAt_ || now < *reconsiderAt_) return false;
  reconsiderAt_.reset();
  firstChange_.reset();
  return true;
}

void WatchSchedule::networkChanged(Time now) {
  // No time set means a check is under way. Its answer may date from before the network change, so
  // another one follows it at once.
  if (!checkAt_) {
    checkAgain_ = true;
    return;
  }
  checkAt_ = std::min(*checkAt_, now);
}

bool WatchSchedule::takeCheck(Time now) {
  if (!checkAt_ || now < *checkAt_) return false;
  checkAt_.reset();
  return true;
}

WarningChange WatchSchedule::checkAnswered(bool answered, Time now) {
  // The warning is on from the second failure in a row until the next answer.
  WarningChange change = WarningChange::None;
  if (answered) {
    if (failuresInARow_ >= 2) change = WarningChange::Off;
    failuresInARow_ = 0;
    checkAt_ = now + times_.checkEvery;
  } else {
    // Equality, not "at least", so a third failure doesn't announce the warning again.
    if (++failuresInARow_ == 2) change = WarningChange::On;
    checkAt_ = now + times_.retryAfter;
  }
  if (checkAgain_) checkAt_ = now;
  checkAgain_ = false;
  return change;
}

std::optional<WatchSchedule::Time> WatchSchedule::nextDeadline() const {
  if (reconsiderAt_ && checkAt_) return std::min(*reconsiderAt_, *checkAt_);
  return reconsiderAt_ ? reconsiderAt_ : checkAt_;
}
