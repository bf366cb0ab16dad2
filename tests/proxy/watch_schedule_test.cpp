// When the watch while connected reconsiders the setting and checks the
// location, followed on a clock of the test's own.

#include <gtest/gtest.h>

#include <vector>

#include "proxy/watch_schedule.h"

namespace {

using namespace std::chrono_literals;
using Time = WatchSchedule::Time;

// Well away from the clock's zero, so a time left at its default can't pass for one the test
// expects.
const Time start = Time() + 1000h;
const WatchTimes times;  // the program's own: 200 ms of quiet (1 s at most), a check every 30 s, 5 s after a failure

// Each interval runs from the answer, not from when the check was due. Failing twice and then
// recovering goes: due at 30 s, answered at 33; due at 38, answered at 41 with the warning on; due
// at 46, answered at 49 with it off; next due at 79.
TEST(WatchSchedule, ChecksFollowTheAnswers) {
  constexpr bool fails = false, answers = true;
  constexpr WarningChange none = WarningChange::None, on = WarningChange::On, off = WarningChange::Off;
  struct Step {
    bool answer;
    WarningChange change;
    std::chrono::milliseconds nextIn;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"answers", {{answers, none, 30s}, {answers, none, 30s}}},
      {"fails once, then answers", {{fails, none, 5s}, {answers, none, 30s}}},
      {"fails twice", {{fails, none, 5s}, {fails, on, 5s}}},
      {"fails twice, then recovers", {{fails, none, 5s}, {fails, on, 5s}, {answers, off, 30s}}},
      {"fails on and on: warned once", {{fails, none, 5s}, {fails, on, 5s}, {fails, none, 5s}, {fails, none, 5s}}},
      {"never twice in a row", {{fails, none, 5s}, {answers, none, 30s}, {fails, none, 5s}, {answers, none, 30s}}},
      {"recovers, then fails twice again",
       {{fails, none, 5s}, {fails, on, 5s}, {answers, off, 30s}, {fails, none, 5s}, {fails, on, 5s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchSchedule schedule(start, times, FirstCheck::InTurn);
    Time due = start + 30s;
    for (const Step& step : c.steps) {
      ASSERT_EQ(schedule.nextDeadline(), due);
      // Asking a millisecond early must be refused and must not use up the check, which the next
      // line still has to get.
      EXPECT_FALSE(schedule.takeCheck(due - 1ms));
      ASSERT_TRUE(schedule.takeCheck(due));
      EXPECT_EQ(schedule.nextDeadline(), std::nullopt) << "no deadline while the check is under way";
      const Time answeredAt = due + 3s;  // a silent location takes the check's whole bound
      EXPECT_EQ(schedule.checkAnswered(step.answer, answeredAt), step.change);
      due = answeredAt + step.nextIn;
    }
    EXPECT_EQ(schedule.nextDeadline(), due);
  }
}

TEST(WatchSchedule, FirstCheckInTurnOrAtOnce) {
  WatchSchedule inTurn(start, times, FirstCheck::InTurn);
  EXPECT_FALSE(inTurn.takeCheck(start));
  EXPECT_TRUE(inTurn.takeCheck(start + 30s));
  WatchSchedule atOnce(start, times, FirstCheck::AtOnce);
  EXPECT_TRUE(atOnce.takeCheck(start));
}

TEST(WatchSchedule, NetworkChangeBringsTheCheckForward) {
  WatchSchedule idle(start, times, FirstCheck::InTurn);
  idle.networkChanged(start + 10s);
  // Brought forward from 30 s to the moment of the change.
  EXPECT_EQ(idle.nextDeadline(), start + 10s);
  EXPECT_TRUE(idle.takeCheck(start + 10s));

  // A change during a check: the check may have asked over the network as it was.
  WatchSchedule checking(start, times, FirstCheck::AtOnce);
  ASSERT_TRUE(checking.takeCheck(start));
  checking.networkChanged(start + 1s);
  checking.networkChanged(start + 2s);
  EXPECT_EQ(checking.nextDeadline(), std::nullopt);
  checking.checkAnswered(true, start + 3s);
  // The changes at 1 s and 2 s are remembered until the answer at 3 s and then make a check due at
  // once, instead of 30 s later. Had they been counted singly, another would be due at 4 s.
  EXPECT_TRUE(checking.takeCheck(start + 3s));
  checking.checkAnswered(true, start + 4s);
  EXPECT_EQ(checking.nextDeadline(), start + 34s) << "two changes during one check ask for one more";

  // A check already due sooner stays due then.
  WatchSchedule due(start, times, FirstCheck::AtOnce);
  due.networkChanged(start + 1s);
  EXPECT_EQ(due.nextDeadline(), start);
}

TEST(WatchSchedule, ReconsidersOnceTheChangesGoQuiet) {
  WatchSchedule schedule(start, times, FirstCheck::InTurn);
  // However late it is, there is nothing to reconsider without a change.
  EXPECT_FALSE(schedule.takeReconsider(start + 1h));
  // Each change starts the 200 ms of quiet anew, so the last one at 300 ms puts the deadline at
  // 500. That is still within the 1 s allowed from the first.
  for (auto at : {0ms, 150ms, 300ms}) schedule.settingsChanged(start + at);
  EXPECT_EQ(schedule.nextDeadline(), start + 500ms);
  EXPECT_FALSE(schedule.takeReconsider(start + 499ms));
  EXPECT_TRUE(schedule.takeReconsider(start + 500ms));
  EXPECT_FALSE(schedule.takeReconsider(start + 600ms)) << "one reconsider for the burst";
  EXPECT_EQ(schedule.nextDeadline(), start + 30s);
}

TEST(WatchSchedule, ReconsidersWithinASecondOfChangesThatNeverStop) {
  WatchSchedule schedule(start, times, FirstCheck::InTurn);
  std::vector<std::chrono::milliseconds> reconsideredAt;
  // Changes 100 ms apart never leave 200 ms of quiet, so only the limit of 1 s from a burst's
  // first change ends it. The first burst runs from 0 to 1000 ms, and the next starts with the
  // change at 1100 and ends at 2100. A third starts at 2200, and after the last change at 2500 its
  // quiet is over at 2700.
  for (auto at = 0ms; at <= 2500ms; at += 100ms) {
    schedule.settingsChanged(start + at);
    if (schedule.takeReconsider(start + at)) reconsideredAt.push_back(at);
  }
  EXPECT_EQ(reconsideredAt, (std::vector<std::chrono::milliseconds>{1000ms, 2100ms}));
  EXPECT_TRUE(schedule.takeReconsider(start + 2700ms)) << "the quiet after the last change";
}

}  // namespace
