#pragma once
// One line of tasks: a thread of its own that runs the tasks posted to it one
// at a time, in the order they came. The state a line's owner keeps is
// touched by the line's tasks alone; other threads post to it, or read what
// it publishes, and never take its members under a lock of their own.
//
// The line is its owner's member, declared last, and the owner ends it
// first thing in its own end: every task posted by then has run, and none
// runs on in an object that has gone.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

class TaskLine {
 public:
  TaskLine();
  // Ends as end() does.
  ~TaskLine();
  TaskLine(const TaskLine&) = delete;
  TaskLine& operator=(const TaskLine&) = delete;

  // Queues a task; false, with the task dropped, once the line is ending.
  // From any thread, the line's own included.
  bool post(std::function<void()> task);

  // Runs a task on the line and waits for its result: behind every task
  // posted before it. On the line itself it runs at once, as a task waiting
  // behind the one under way would wait for good. Nothing once the line is
  // ending.
  template <class Result>
  std::optional<Result> call(std::function<Result()> task);

  // Refuses posts from now on, runs those already queued, then ends the
  // thread. Never from a task; a second end does nothing.
  void end();

  // Whether the caller runs on the line.
  bool onLine() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool ending_ = false;
  // Last, so that it starts once everything above is made.
  std::thread thread_;
};

template <class Result>
std::optional<Result> TaskLine::call(std::function<Result()> task) {
  if (onLine()) return task();
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  std::optional<Result> result;
  bool done = false;
  const bool posted = post([&] {
    std::optional<Result> made = task();
    std::lock_guard<std::mutex> lock(doneMutex);
    result = std::move(made);
    done = true;
    doneChanged.notify_all();
  });
  if (!posted) return std::nullopt;
  std::unique_lock<std::mutex> lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
  return result;
}
