// Counts the watch's wake-ups over a minute idle and connected, with the
// program's own times: nothing changes, the location answers. Each check
// wakes the thread twice, at its deadline and at its answer; nothing else
// should. Not a test: run it by hand and read the figures.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "proxy/watch.h"

int main() {
  std::atomic<int> checks{0}, others{0};
  WatchCallbacks callbacks{[&] { ++others; },
                           [&] { ++others; },
                           [&] {
                             ++checks;
                             return true;
                           },
                           [&](bool) { ++others; }};
  const auto start = std::chrono::steady_clock::now();
  Watch watch(callbacks, FirstCheck::InTurn);
  // A little over the minute, so the check due at its end has answered.
  std::this_thread::sleep_for(std::chrono::seconds(61));
  const unsigned wakeUps = watch.wakeUps();
  watch.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("over %.1f s idle and connected: %u wake-ups, %d checks, %d other callbacks (expected 4, 2, 0)\n",
              seconds, wakeUps, checks.load(), others.load());
  return wakeUps == 4 && checks == 2 && others == 0 ? 0 : 1;
}
