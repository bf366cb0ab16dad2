#include "host/task_line.h"

TaskLine::TaskLine() : thread_([this] { work(); }) {}

TaskLine::~TaskLine() { end(); }

bool TaskLine::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ending_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void TaskLine::end() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  // A task that ends its own line would wait for itself: the line ends after it.
  if (onLine() || !thread_.joinable()) return;
  thread_.join();
}

void TaskLine::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // ending, with nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // The task's own captures go before the next one starts.
    task = nullptr;
    lock.lock();
  }
}
