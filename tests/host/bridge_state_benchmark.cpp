// How long goState takes to answer while the bridge's line is busy, under
// the real registry and WinINet: one thread connects and disconnects in a
// loop (each connect's check held 300 ms, as a location that takes its time
// is), another keeps asking for the state. Prints the slowest answer and the
// 99th percentile, during tasks and overall, against the 50 ms goal. Not a
// test: run it by hand and read the figures.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge.h"
#include "settings/settings.h"
#include "tests/support/win32_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

LocationAnswer answersAfterAWhile(const std::string&, uint16_t, std::chrono::milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return LocationAnswer::Forwards;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

}  // namespace

int main() {
  TestCurrentUser user;
  TempAppData appData;
  Settings settings;
  settings.load();
  std::vector<double> during, overall;
  {
    Bridge bridge(settings, answersAfterAWhile);
    bridge.keepWatch();
    std::atomic<bool> done{false};
    std::thread cycling([&] {
      for (int round = 0; round < 20; ++round) {
        bridge.connect("10.0.0.5", 81 + round % 2, "Germany \u00b7 Berlin");
        bridge.disconnect();
      }
      done = true;
    });
    while (!done) {
      const auto asked = Clock::now();
      const nlohmann::json state = bridge.state();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      overall.push_back(ms);
      if (state["under_way"] != "") during.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cycling.join();
  }
  const double slowest = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  std::printf("goState during tasks: %zu answers, slowest %.3f ms, 99th percentile %.3f ms (goal: within 50 ms)\n",
              during.size(), slowest, percentile(during, 0.99));
  std::printf("goState overall: %zu answers, slowest %.3f ms, 99th percentile %.3f ms\n", overall.size(),
              *std::max_element(overall.begin(), overall.end()), percentile(overall, 0.99));
  return slowest < 50 ? 0 : 1;
}
