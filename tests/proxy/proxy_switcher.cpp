// Connects and disconnects over and over until it is killed, for the switch's
// crash test. It works on a current user of the test's own, and signals an
// event once it has loaded its settings and is about to connect. Given a
// count n, it ends itself abruptly just before its n-th system call (registry,
// file, WinINet or dial-up). Given "count", it connects and disconnects once
// and ends with the number of system calls that took as its status.
//   proxy_switcher <key below HKEY_CURRENT_USER> <ready event> [n | count]
#include <windows.h>

#include <cstdlib>
#include <string>

#include "host/bridge.h"
#include "settings/settings.h"
#include "tests/support/win32_fixtures.h"
#include "win32/system_calls.h"
#include "win32/utf16.h"

namespace {

long callsLeft = -1;  // below zero: never
long callsMade = 0;

void countCall() {
  ++callsMade;
  if (callsLeft >= 0 && callsLeft-- == 0) TerminateProcess(GetCurrentProcess(), 3);
}

// An entry of the system-call table, counted before it reaches the system.
template <auto entry>
struct Counted;

template <class Result, class... Args, Result (*SystemCalls::*entry)(Args...)>
struct Counted<entry> {
  static inline Result (*real)(Args...) = nullptr;
  static Result WINAPI call(Args... args) {
    countCall();
    return real(args...);
  }
  static void install() {
    real = systemCalls.*entry;
    systemCalls.*entry = call;
  }
};

void countSystemCalls(long count) {
  callsLeft = count;
  Counted<&SystemCalls::openKey>::install();
  Counted<&SystemCalls::createKey>::install();
  Counted<&SystemCalls::queryValue>::install();
  Counted<&SystemCalls::setValue>::install();
  Counted<&SystemCalls::deleteValue>::install();
  Counted<&SystemCalls::createFile>::install();
  Counted<&SystemCalls::readFile>::install();
  Counted<&SystemCalls::writeFile>::install();
  Counted<&SystemCalls::flushFile>::install();
  Counted<&SystemCalls::moveFile>::install();
  Counted<&SystemCalls::deleteFile>::install();
  Counted<&SystemCalls::createDirectory>::install();
  Counted<&SystemCalls::fileAttributes>::install();
  Counted<&SystemCalls::setInternetOption>::install();
  Counted<&SystemCalls::queryInternetOption>::install();
  Counted<&SystemCalls::enumRasEntries>::install();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // Never the developer's own settings: without the test's key there is nothing to do.
  HKEY user = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, toWide(argv[1]).c_str(), 0, KEY_ALL_ACCESS, &user) != ERROR_SUCCESS) return 2;
  RegOverridePredefKey(HKEY_CURRENT_USER, user);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, toWide(argv[2]).c_str());
  if (!ready) return 2;

  roamingFolderFromAppData();
  Settings settings;
  settings.load();
  // The switch is what is being tested, not the locations, which answer as if there.
  Bridge bridge(settings, [](const std::string&, uint16_t, std::chrono::milliseconds) { return LocationAnswer::Forwards; });
  const bool counting = argc > 3 && std::string(argv[3]) == "count";
  if (argc > 3) countSystemCalls(counting ? -1 : std::atol(argv[3]));
  SetEvent(ready);
  if (counting) {
    bridge.connect("10.0.0.5", 81, "Germany \u00b7 Berlin");
    bridge.disconnect();
    return int(callsMade);
  }
  for (int round = 0;; ++round) {
    bridge.connect("10.0.0.5", 81 + round % 100, "Germany \u00b7 Berlin");
    // Every other round from one location straight to the next.
    if (round % 2) bridge.disconnect();
  }
}
