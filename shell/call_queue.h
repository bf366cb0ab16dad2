#pragma once
// The calls a page made, run away from the window's thread: one at a time,
// in the order they came, on a thread of their own, with their replies handed
// back in that same order for the window's thread to settle the promises. A
// function that only reads may be bound to go ahead of a call that takes
// long: it waits its turn a short while, then runs beside that call on a
// second such thread. A function bound apart runs at once on one of a few
// workers of its own, whatever else runs or waits. The host's own messages for the page go out the same
// way, in line with the replies.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "shell/bind.h"

// A message ready for the page. A reply names the document its call came
// from, so that a reply to a page that has been loaded anew since is dropped;
// a message of the host's own names none and goes to the page loaded now.
struct Reply {
  static constexpr uint64_t pageLoadedNow = 0;

  uint64_t document = pageLoadedNow;
  std::string json;
};

// How long a call that may go ahead waits behind calls under way before it
// does: a moment, so that a reader called just behind a quick call mostly
// settles after it, and short enough that the page has goState's answer
// within 50 ms whatever runs (the bridge answers it at once, from what its
// line published).
inline constexpr std::chrono::milliseconds goAheadAfter{40};

// How many calls bound apart run at once: the page checks a few locations at
// a time. More wait for one of these, never for the calls in order.
inline constexpr size_t apartWorkers = 4;

// Runs calls one at a time, in the order they were pushed, on a thread of its
// own; a call that may go ahead and is still waiting `patience` after it was
// pushed runs at once on a second thread instead, one such call at a time;
// a call bound apart runs on one of apartWorkers threads of their own.
// After each reply, and each message of the host's, it calls `ready` (from
// the thread that made it), which asks the window's thread to collect them
// with `takeReplies`; they come out in the order they were made.
class CallQueue {
 public:
  explicit CallQueue(std::function<void()> ready, std::chrono::milliseconds patience = goAheadAfter);
  // Drops the calls not yet started and waits for those running.
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues a call made by the given document; does nothing once stopped.
  void push(uint64_t document, Call call, Turn turn = Turn::InOrder);

  // Drops the queued calls of documents numbered below this one, which are
  // gone; a call of theirs that is running ends in its own time.
  void dropBefore(uint64_t document);

  // Queues a message of the host's own for the page loaded when it is taken;
  // from any thread, and nothing once stopped.
  void tellPage(std::string json);

  // The replies and messages made since the last take, oldest first.
  std::vector<Reply> takeReplies();

  // From now on no call starts: the queued ones are dropped, those running
  // end in their own time and learn of it from stopping(). For a window that
  // is closing.
  void stop();

  // Stopped once the queue is: a call still running learns from it to leave
  // undone what it hasn't done yet.
  std::stop_token stopping() const { return stopping_.get_token(); }

 private:
  struct Queued {
    uint64_t document;
    Call call;
    std::optional<std::chrono::steady_clock::time_point> goesAheadAt;  // for a call that may go ahead
  };

  void work();
  void workAhead();
  void workApart();
  void run(std::unique_lock<std::mutex>& lock, Queued queued);
  void give(Reply reply);

  std::function<void()> ready_;
  std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> calls_;
  std::deque<Queued> apart_;  // calls bound apart, for their own workers
  std::condition_variable apartWake_;
  std::vector<Reply> replies_;
  std::stop_source stopping_;
  // Last, so that they start once everything above is made.
  std::thread worker_;
  std::thread aheadWorker_;
  std::vector<std::thread> apartWorkers_;
};
