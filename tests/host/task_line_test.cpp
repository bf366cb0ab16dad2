// The line of tasks an owner's state lives on, and the order of lifetimes
// main keeps: the window's call queue, whose threads call into the owner,
// goes before the owner, and the owner's line ends before its members. In
// the native build this runs under AddressSanitizer, which fails the test on
// any use of an object after its end. Every wait is for an event.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host/task_line.h"
#include "shell/call_queue.h"

namespace {

using namespace std::chrono_literals;

// A door a task waits at until the test opens it, saying when a task has come to it.
class Door {
 public:
  void waitHere() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool waitForArrivals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(TaskLine, RunsTasksOneAtATimeInTheOrderTheyCameFromEveryThread) {
  std::vector<int> order;  // the line's own: only its tasks touch it
  std::atomic<int> atOnce{0}, mostAtOnce{0};
  {
    TaskLine line;
    Door door;
    ASSERT_TRUE(line.post([&] { door.waitHere(); }));
    ASSERT_TRUE(door.waitForArrivals(1));
    // Posted from four threads while the first task holds the line.
    std::vector<std::thread> posters;
    for (int poster = 0; poster < 4; ++poster) {
      posters.emplace_back([&, poster] {
        for (int i = 0; i < 50; ++i) {
          line.post([&, value = poster * 1000 + i] {
            mostAtOnce = std::max(mostAtOnce.load(), ++atOnce);
            order.push_back(value);
            --atOnce;
          });
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
    door.open();
    line.end();
  }
  ASSERT_EQ(order.size(), 200u);
  EXPECT_EQ(mostAtOnce, 1);
  // Each poster's tasks in its own order.
  for (int poster = 0; poster < 4; ++poster) {
    int last = -1;
    for (int value : order) {
      if (value / 1000 != poster) continue;
      EXPECT_GT(value % 1000, last);
      last = value % 1000;
    }
  }
}

TEST(TaskLine, ACallWaitsBehindTheTasksBeforeItAndGivesItsResult) {
  TaskLine line;
  Door door;
  std::vector<std::string> ran;
  line.post([&] {
    door.waitHere();
    ran.push_back("first");
  });
  ASSERT_TRUE(door.waitForArrivals(1));
  std::optional<std::string> answer;
  std::thread caller([&] { answer = line.call<std::string>([&] { ran.push_back("call"); return std::string("done"); }); });
  door.open();
  caller.join();
  ASSERT_EQ(answer, "done");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "call"}));
  // A call from a task of the line runs at once instead of waiting for itself.
  std::optional<int> inner;
  line.call<bool>([&] {
    inner = line.call<int>([] { return 7; });
    return true;
  });
  EXPECT_EQ(inner, 7);
}

TEST(TaskLine, ItsEndRunsWhatWasPostedAndRefusesWhatComesAfter) {
  struct Case {
    const char* name;
    int queuedBehind;  // tasks queued behind the one under way when the end comes
  } cases[] = {{"nothing queued", 0}, {"tasks queued", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = std::make_unique<TaskLine>();
    Door door;
    std::atomic<int> ran{0};
    line->post([&] {
      door.waitHere();
      ++ran;
    });
    ASSERT_TRUE(door.waitForArrivals(1));
    for (int i = 0; i < c.queuedBehind; ++i) line->post([&] { ++ran; });
    std::thread ending([&] { line->end(); });
    door.open();
    ending.join();
    EXPECT_EQ(ran, 1 + c.queuedBehind);
    EXPECT_FALSE(line->post([&] { ++ran; }));
    EXPECT_EQ(line->call<int>([] { return 1; }), std::nullopt);
    line.reset();
    EXPECT_EQ(ran, 1 + c.queuedBehind);
  }
}

// An owner as the bridge is one: state touched by its line alone, a slow
// call that waits for its turn there, and the line declared last.
class Owner {
 public:
  explicit Owner(Door& door) : door_(door) {}
  ~Owner() { line_.end(); }

  // A connect: waits at the door (a location that takes its time), then
  // leaves undone what it hasn't done once its window has closed.
  std::string slowCall(std::stop_token abandon) {
    return line_
        .call<std::string>([this, abandon] {
          door_.waitHere();
          if (abandon.stop_requested()) return std::string("abandoned");
          ++switches_;
          return std::string("switched");
        })
        .value_or("no line");
  }
  int switches() {
    return line_.call<int>([this] { return switches_; }).value_or(-1);
  }

 private:
  Door& door_;
  int switches_ = 0;
  std::vector<std::string> state_ = std::vector<std::string>(64, "held on the heap, for the checker to see");
  TaskLine line_;
};

// The call queue's replies go nowhere: the window is closing.
struct Window {
  explicit Window(Owner& owner) : owner(owner) {}
  Owner& owner;
  CallQueue calls{[] {}};
};

TEST(TaskLine, AWindowClosedDuringASlowCallEndsBeforeItsOwnerAndTheCallSwitchesNothing) {
  struct Case {
    const char* name;
    int callsQueued;  // behind the slow one in the window's queue
  } cases[] = {{"one call under way", 0}, {"calls queued behind it", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door door;
    std::optional<Owner> owner;
    owner.emplace(door);
    auto window = std::make_unique<Window>(*owner);
    std::string answer;
    const std::stop_token closing = window->calls.stopping();
    for (int i = 0; i <= c.callsQueued; ++i) {
      window->calls.push(1, [&, closing] {
        answer = window->owner.slowCall(closing);
        return std::string("{}");
      });
    }
    ASSERT_TRUE(door.waitForArrivals(1));
    // The location answers once the window has started closing.
    std::stop_callback answerOnClose(closing, [&] { door.open(); });
    // main's order: the window first, its queue stopped and its threads
    // joined, while the call waits on the owner's line.
    window.reset();
    EXPECT_EQ(answer, "abandoned");
    EXPECT_EQ(owner->switches(), 0) << "a queued call ran once the window had gone";
    owner.reset();
  }
}

}  // namespace
