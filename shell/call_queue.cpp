/*
 * Pushed calls wait in two queues, and worker threads take them out, run them and collect their
 * replies for the window's thread. One mutex guards both queues, the replies and the moment of
 * stopping, and it is released while a call runs. The in-order worker and the go-ahead worker
 * share one queue, so whichever removes a call first is the one that runs it.
 */
#include "shell/call_queue.h"

#include <algorithm>
#include <utility>

CallQueue::CallQueue(std::function<void()> ready, std::chrono::milliseconds patience)
    : ready_(std::move(ready)),
      patience_(patience),
      worker_([this] { work(); }),
      aheadWorker_([this] { workAhead(); }) {
  for (size_t i = 0; i < apartWorkers; ++i) apartWorkers_.emplace_back([this] { workApart(); });
}

CallQueue::~CallQueue() {
  // Without this the joins would wait forever on workers asleep for a call.
  stop();
  worker_.join();
  aheadWorker_.join();
  for (std::thread& worker : apartWorkers_) worker.join();
}

void CallQueue::push(uint64_t document, Call call, Turn turn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.stop_requested()) return;
    Queued queued{document, std::move(call), std::nullopt};
    if (turn == Turn::Apart) {
      apart_.push_back(std::move(queued));
      apartWake_.notify_one();
      return;
    }
    if (turn == Turn::MayGoAhead) queued.goesAheadAt = std::chrono::steady_clock::now() + patience_;
    calls_.push_back(std::move(queued));
  }
  // Two different workers wait here: waking only one could pick the go-ahead worker, which leaves
  // an in-order call where it is.
  wake_.notify_all();
}

void CallQueue::dropBefore(uint64_t document) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto gone = [document](const Queued& queued) { return queued.document < document; };
  std::erase_if(calls_, gone);
  std::erase_if(apart_, gone);
}

void CallQueue::tellPage(std::string json) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.stop_requested()) return;
  }
  give({Reply::pageLoadedNow, std::move(json)});
}

std::vector<Reply> CallQueue::takeReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(replies_, {});
}

void CallQueue::stop() {
  {
    // Taken so that no worker can check for stopping, miss it and then sleep through the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.request_stop();
    calls_.clear();
    apart_.clear();
  }
  wake_.notify_all();
  apartWake_.notify_all();
}

void CallQueue::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_.stop_requested() || !calls_.empty(); });
    if (calls_.empty()) return;  // stopping, with nothing left to run
    Queued next = std::move(calls_.front());
    calls_.pop_front();
    run(lock, std::move(next));
  }
}

// Runs, as soon as its patience is out, the first call that may go ahead and is still queued.
void CallQueue::workAhead() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_.stop_requested()) {
    // Patience is the same for every call, so the first one found is also the first due. The
    // search starts afresh after each wait, as the other worker may have taken the call meanwhile.
    auto waiting = std::find_if(calls_.begin(), calls_.end(), [](const Queued& q) { return q.goesAheadAt.has_value(); });
    if (waiting == calls_.end()) {
      wake_.wait(lock);
    } else if (std::chrono::steady_clock::now() < *waiting->goesAheadAt) {
      wake_.wait_until(lock, *waiting->goesAheadAt);
    } else {
      Queued next = std::move(*waiting);
      calls_.erase(waiting);
      run(lock, std::move(next));
    }
  }
}

// Runs the calls bound apart, one of apartWorkers such threads.
void CallQueue::workApart() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    apartWake_.wait(lock, [this] { return stopping_.stop_requested() || !apart_.empty(); });
    if (apart_.empty()) return;  // stopping, with nothing left to run
    Queued next = std::move(apart_.front());
    apart_.pop_front();
    run(lock, std::move(next));
  }
}

// Entered and left with the lock held; give locks the same mutex, so it must be free by then.
void CallQueue::run(std::unique_lock<std::mutex>& lock, Queued queued) {
  lock.unlock();
  give({queued.document, queued.call()});
  lock.lock();
}

void CallQueue::give(Reply reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // Called unlocked, so ready_ may itself call takeReplies.
  ready_();
}
