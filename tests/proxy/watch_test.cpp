// The watch while connected, in process: against Wine's real registry and its
// notices of change, and behind the system-call seam for the dial-up and
// network notices Wine doesn't give. Every wait is for something to happen,
// with a bound.

#include <gtest/gtest.h>

#include <windows.h>

#include <raserror.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy.h"
#include "proxy/watch.h"
#include "tests/support/system_call_override.h"
#include "tests/support/win32_fixtures.h"
#include "win32/files.h"

namespace {

using namespace std::chrono_literals;

// Long enough that no check comes while a test looks at the registry.
const WatchTimes noChecks{.checkEvery = 1h, .retryAfter = 1h};
// Checks one after another.
const WatchTimes quick{.checkEvery = 20ms, .retryAfter = 20ms};

// What the watch told the test, with a way to wait for it. Shared with the
// checks, which may outlive a watch.
class Told {
 public:
  // Changed only under the mutex and handed out as a copy, so a test sees counts that belong
  // together.
  struct Counts {
    int reconsiders = 0, newConnections = 0, checks = 0;
    std::vector<bool> warnings;
  };

  // Callbacks that count; each check gives the next of answers, then true.
  static WatchCallbacks callbacks(const std::shared_ptr<Told>& told, std::vector<bool> answers = {}) {
    return {[told] { told->add([](Counts& c) { ++c.reconsiders; }); },
            [told] { told->add([](Counts& c) { ++c.newConnections; }); },
            [told, answers] {
              bool answer = true;
              told->add([&](Counts& c) {
                if (size_t(c.checks) < answers.size()) answer = answers[c.checks];
                ++c.checks;
              });
              return answer;
            },
            [told](bool on) { told->add([on](Counts& c) { c.warnings.push_back(on); }); }};
  }

  Counts now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

  // Whether what the watch told comes to satisfy done within 10 s.
  bool waitFor(const std::function<bool(const Counts&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested under the lock before the first sleep, so something told before the
    // test began to wait isn't missed.
    return changed_.wait_for(lock, 10s, [&] { return done(counts_); });
  }
  bool waitForReconsiders(int count) {
    // At least the count, since more may arrive before the waiting thread runs. A test that needs
    // an exact number reads it with now() afterwards.
    return waitFor([count](const Counts& c) { return c.reconsiders >= count; });
  }

 private:
  template <class Change>
  void add(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(counts_);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Counts counts_;
};

// A key made with any missing parents while it lives, all volatile, and
// removed from the first part it made when it goes.
class MadeKey {
 public:
  MadeKey(HKEY root, const std::wstring& path) : root_(root) {
    // Makes one level at a time: "Software\\Policies" gives first "Software" and then the whole
    // path. Each level has to be made separately to learn from its disposition which part was the
    // first that didn't exist.
    for (size_t end = 0; end != std::wstring::npos;) {
      end = path.find(L'\\', end + 1);
      const std::wstring part = path.substr(0, end);
      HKEY key = nullptr;
      DWORD disposition = 0;
      RegCreateKeyExW(root, part.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition);
      if (disposition == REG_CREATED_NEW_KEY && made_.empty()) made_ = part;
      // The last key stays open for setDword and deleteValue; those above it were only needed as
      // parents.
      if (end == std::wstring::npos) key_ = key;
      else RegCloseKey(key);
    }
  }
  ~MadeKey() {
    RegCloseKey(key_);
    // If the whole path was there already, nothing is deleted, and neither are values set through
    // this object. A test removes those with deleteValue.
    if (made_.empty()) return;
    RegDeleteTreeW(root_, made_.c_str());
    RegDeleteKeyW(root_, made_.c_str());
  }
  // A copy would close the same key and delete the same tree a second time.
  MadeKey(const MadeKey&) = delete;
  MadeKey& operator=(const MadeKey&) = delete;

  void setDword(const wchar_t* name, DWORD value) {
    RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  void deleteValue(const wchar_t* name) { RegDeleteValueW(key_, name); }

 private:
  HKEY root_;
  HKEY key_ = nullptr;
  std::wstring made_;  // the first part of the path that didn't exist
};

class WatchTest : public ::testing::Test {
 protected:
  TestCurrentUser user;
  std::shared_ptr<Told> told = std::make_shared<Told>();
};

const std::wstring settingsPath = internetSettingsKey;

TEST_F(WatchTest, HearsAChangeToEachWatchedKey) {
  struct Case {
    const char* name;
    HKEY root;
    std::wstring path;
    const wchar_t* value;
    DWORD data;
  } cases[] = {
      {"a value of the user's setting", HKEY_CURRENT_USER, settingsPath, L"ProxyEnable", 1},
      {"a connection's options, below it", HKEY_CURRENT_USER, settingsPath + L"\\Connections", L"Fenro test", 1},
      {"the machine's per-user policy", HKEY_LOCAL_MACHINE, machinePolicyKey, L"ProxySettingsPerUser", 1},
      {"the user's lock", HKEY_CURRENT_USER, lockPolicyKey, L"Proxy", 0},
      {"the machine's lock", HKEY_LOCAL_MACHINE, lockPolicyKey, L"Autoconfig", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MadeKey key(c.root, c.path);
    auto heard = std::make_shared<Told>();
    {
      // The key is made before the watch, so making it isn't counted. The write follows directly,
      // so the watch has to be listening by the time its constructor returns.
      Watch watch(Told::callbacks(heard), FirstCheck::InTurn, noChecks);
      key.setDword(c.value, c.data);
      EXPECT_TRUE(heard->waitForReconsiders(1));
    }
    // The watch has ended by now, so this change can't add to the count checked next.
    key.deleteValue(c.value);
    EXPECT_EQ(heard->now().reconsiders, 1);
  }
}

TEST_F(WatchTest, FollowsAKeyMadeLaterAndDeletedAgain) {
  Watch watch(Told::callbacks(told), FirstCheck::InTurn, noChecks);
  std::unique_ptr<MadeKey> policies, lock;
  struct Step {
    const char* name;
    std::function<void()> act;
  } steps[] = {
      {"its grandparent made", [&] { policies = std::make_unique<MadeKey>(HKEY_CURRENT_USER, L"Software\\Policies"); }},
      {"the key made", [&] { lock = std::make_unique<MadeKey>(HKEY_CURRENT_USER, lockPolicyKey); }},
      {"a value in it", [&] { lock->setDword(L"Proxy", 1); }},
      {"a value changed in it", [&] { lock->setDword(L"Proxy", 0); }},
      {"the key deleted", [&] { lock.reset(); }},
      {"the key made again", [&] { lock = std::make_unique<MadeKey>(HKEY_CURRENT_USER, lockPolicyKey); }},
      {"a value in the new key", [&] { lock->setDword(L"Proxy", 1); }},
  };
  int expected = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Each step is heard before the next is taken. Two steps within one quiet period would be
    // joined into a single reconsider, and the count would fall behind.
    ASSERT_TRUE(told->waitForReconsiders(++expected));
  }
  lock.reset();
}

TEST_F(WatchTest, ABurstOfWritesGivesOneReconsiderAfterTheQuiet) {
  const WatchTimes times{.quiet = 500ms, .quietAtMost = 1h, .checkEvery = 1h, .retryAfter = 1h};
  std::chrono::steady_clock::time_point reconsideredAt;
  WatchCallbacks callbacks = Told::callbacks(told);
  callbacks.changed = [&, count = callbacks.changed] {
    reconsideredAt = std::chrono::steady_clock::now();
    count();
  };
  Watch watch(callbacks, FirstCheck::InTurn, times);
  for (int i = 0; i < 20; ++i) {
    setTextValue(L"ProxyServer", L"10.0.0." + std::to_wstring(i) + L":81");
    std::this_thread::sleep_for(10ms);
  }
  const auto lastWrite = std::chrono::steady_clock::now();
  ASSERT_TRUE(told->waitForReconsiders(1));
  EXPECT_GE(reconsideredAt - lastWrite, times.quiet - 20ms);
  // The burst's changes were all heard before its reconsider; one more write
  // is the second.
  setTextValue(L"ProxyServer", L"10.0.0.99:81");
  ASSERT_TRUE(told->waitForReconsiders(2));
  EXPECT_EQ(told->now().reconsiders, 2);
  EXPECT_GT(watch.wakeUps(), 2u) << "the burst woke the watch more than once";
}

// The dial-up notice, as Windows gives it and Wine doesn't.
HANDLE connectionEvent = nullptr;
DWORD connectionFlags = 0;
DWORD WINAPI noticeConnections(HRASCONN connection, HANDLE event, DWORD flags) {
  // INVALID_HANDLE_VALUE asks for notices about all connections. Anything narrower is refused, and
  // connectionEvent then stays unset.
  if (connection != HRASCONN(INVALID_HANDLE_VALUE)) return ERROR_INVALID_HANDLE;
  connectionEvent = event;
  connectionFlags = flags;
  return ERROR_SUCCESS;
}

TEST_F(WatchTest, TellsOfADialUpConnectionMadeWhileItWatches) {
  OverrideSystemCall ras(&SystemCalls::notifyRasConnection, noticeConnections);
  {
    Watch watch(Told::callbacks(told), FirstCheck::InTurn, noChecks);
    ASSERT_NE(connectionEvent, nullptr);
    EXPECT_EQ(connectionFlags, DWORD(RASCN_Connection));
    SetEvent(connectionEvent);
    EXPECT_TRUE(told->waitFor([](const Told::Counts& c) { return c.newConnections == 1; }));
  }
  // If the event stayed signalled, the next watch would take it for a connection of its own time
  // unless it discards what came before its start.
  SetEvent(connectionEvent);  // while nothing watches

  auto later = std::make_shared<Told>();
  Watch watch(Told::callbacks(later), FirstCheck::InTurn, noChecks);
  // Anything the watch had to tell comes before a reconsider after the quiet.
  setTextValue(L"ProxyServer", L"10.0.0.7:81");
  ASSERT_TRUE(later->waitForReconsiders(1));
  EXPECT_EQ(later->now().newConnections, 0) << "a connection made before the watch is no news";
  SetEvent(connectionEvent);
  EXPECT_TRUE(later->waitFor([](const Told::Counts& c) { return c.newConnections == 1; }));
}

// The phone book's entries, as Windows names them and Wine doesn't.
std::vector<std::wstring> phoneBookEntries;
DWORD WINAPI enumEntries(const wchar_t*, const wchar_t*, RASENTRYNAMEW* entries, DWORD* size, DWORD* count) {
  *count = 0;
  const DWORD needed = DWORD(phoneBookEntries.size() * sizeof(RASENTRYNAMEW));
  // Follows the RAS convention: a buffer that is too small is answered with the size needed, and
  // the caller asks again. With no entries the needed size is 0, so the call succeeds at once with
  // a count of 0.
  if (*size < needed) {
    *size = needed;
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < phoneBookEntries.size(); ++i) wcscpy_s(entries[i].szEntryName, phoneBookEntries[i].c_str());
  *count = DWORD(phoneBookEntries.size());
  return ERROR_SUCCESS;
}

TEST_F(WatchTest, TellsOfAnEntryAddedToThePhoneBook) {
  TempAppData appData;
  OverrideSystemCall entries(&SystemCalls::enumRasEntries, enumEntries);
  // Set before the watch starts, so this entry is known from the beginning and isn't reported as
  // new.
  phoneBookEntries = {L"Office VPN"};
  const std::string folder = appData.folder() + "\\Microsoft\\Network\\Connections\\Pbk";
  Watch watch(Told::callbacks(told), FirstCheck::InTurn, noChecks);
  // The folder is made only now, so the watch has to cope with one that appears while it runs.
  ASSERT_TRUE(makeFolders(folder));
  phoneBookEntries.push_back(L"Home PPPoE");
  writeFileBytes(folder + "\\rasphone.pbk", "[Office VPN]\r\n[Home PPPoE]\r\n");
  ASSERT_TRUE(told->waitFor([](const Told::Counts& c) { return c.newConnections == 1; }));

  // Rewritten with the same entries, and one entry gone: nothing new.
  writeFileBytes(folder + "\\rasphone.pbk", "[Office VPN]\r\n[Home PPPoE]\r\n; dialled\r\n");
  phoneBookEntries.pop_back();
  writeFileBytes(folder + "\\rasphone.pbk", "[Office VPN]\r\n");
  // The absence of news can't be waited for, so a write to the setting serves as a marker: its
  // reconsider comes after a quiet period, by which time the file changes should have been dealt
  // with.
  setTextValue(L"ProxyServer", L"10.0.0.7:81");
  ASSERT_TRUE(told->waitForReconsiders(1));
  EXPECT_EQ(told->now().newConnections, 1);
  phoneBookEntries.clear();
}

// The network notice, as Windows gives it and Wine doesn't.
SystemCalls::IpInterfaceChanged interfaceCallback = nullptr;
void* interfaceContext = nullptr;
// Only passed around and compared, not used as a handle of the system.
HANDLE const noticeHandle = reinterpret_cast<HANDLE>(0x5a5a);
HANDLE cancelledNotice = nullptr;
// Stays set until it is reset by hand, so a test that waits for it has to clear what an earlier
// one left.
HANDLE const noticeCancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
DWORD WINAPI noticeInterfaces(USHORT, SystemCalls::IpInterfaceChanged callback, void* context, BOOLEAN initial,
                              HANDLE* notice) {
  if (initial) return ERROR_INVALID_PARAMETER;  // a notice at once would be a check at once
  interfaceCallback = callback;
  interfaceContext = context;
  *notice = noticeHandle;
  return NO_ERROR;
}
DWORD WINAPI cancelInterfaces(HANDLE notice) {
  cancelledNotice = notice;
  SetEvent(noticeCancelled);
  return NO_ERROR;
}

TEST_F(WatchTest, ChecksAtOnceOnANetworkChange) {
  OverrideSystemCall notice(&SystemCalls::notifyIpInterfaceChange, noticeInterfaces);
  OverrideSystemCall cancel(&SystemCalls::cancelIpInterfaceChange, cancelInterfaces);
  {
    Watch watch(Told::callbacks(told), FirstCheck::InTurn, noChecks);
    ASSERT_NE(interfaceCallback, nullptr);
    // Calls the watch back from the test's thread, as Windows calls from a thread of its own, so
    // the watch has to pass the news on to the thread that does its work. With checks an hour
    // apart, any check counted here comes from the notice.
    interfaceCallback(interfaceContext, nullptr, 0);
    // Waited for before the second notice, since two that arrive before a check begins would ask
    // for just one.
    EXPECT_TRUE(told->waitFor([](const Told::Counts& c) { return c.checks == 1; }));
    interfaceCallback(interfaceContext, nullptr, 0);
    EXPECT_TRUE(told->waitFor([](const Told::Counts& c) { return c.checks == 2; }));
  }
  EXPECT_EQ(cancelledNotice, noticeHandle);
}

// The callbacks only tell: the watch goes on after each until its owner
// stops it, from any thread but its own, and its end lets go of the notices.
TEST_F(WatchTest, WatchesOnAfterEachChangeUntilStopped) {
  OverrideSystemCall notice(&SystemCalls::notifyIpInterfaceChange, noticeInterfaces);
  OverrideSystemCall cancel(&SystemCalls::cancelIpInterfaceChange, cancelInterfaces);
  ResetEvent(noticeCancelled);
  auto watch = std::make_unique<Watch>(Told::callbacks(told), FirstCheck::InTurn, noChecks);
  for (int change = 1; change <= 3; ++change) {
    SCOPED_TRACE(change);
    setTextValue(L"ProxyServer", L"10.0.0." + std::to_wstring(change) + L":81");
    ASSERT_TRUE(told->waitForReconsiders(change));
  }
  std::thread([&] { watch->stop(); }).join();
  EXPECT_EQ(WaitForSingleObject(noticeCancelled, 10000), WAIT_OBJECT_0) << "its end let go of the network notice";
  watch.reset();
}

LSTATUS WINAPI refuseKeyNotice(HKEY, BOOL, DWORD, HANDLE, BOOL) { return ERROR_ACCESS_DENIED; }

TEST_F(WatchTest, KeysItCannotHearLeaveTheChecksAlone) {
  OverrideSystemCall refused(&SystemCalls::notifyKeyChange, refuseKeyNotice);
  Watch watch(Told::callbacks(told), FirstCheck::AtOnce, quick);
  ASSERT_TRUE(told->waitFor([](const Told::Counts& c) { return c.checks >= 5; }));
  // Each check wakes it at its deadline and at its answer, and nothing else does.
  EXPECT_LE(watch.wakeUps(), unsigned(2 * told->now().checks));
}

TEST_F(WatchTest, WarnsAfterTwoFailedChecksAndClearsOnAnswer) {
  struct Case {
    const char* name;
    std::vector<bool> answers;
    std::vector<bool> warnings;
  } cases[] = {
      {"fails once, then answers", {false, true, true}, {}},
      {"fails twice, then answers", {false, false, true, true}, {true, false}},
      {"fails three times, then answers", {false, false, false, true, true}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto heard = std::make_shared<Told>();
    {
      Watch watch(Told::callbacks(heard, c.answers), FirstCheck::AtOnce, quick);
      // Every answer given and the one after it: each warning has been told by then.
      ASSERT_TRUE(heard->waitFor([&](const Told::Counts& n) { return n.checks >= int(c.answers.size()) + 1; }));
    }
    // Read after the watch has ended, so no further warning can slip in.
    EXPECT_EQ(heard->now().warnings, c.warnings);
  }
}

TEST_F(WatchTest, StopsWithoutWaitingForTheCheckUnderWay) {
  // Shared by the test and the check, so the events are closed only when the last of them lets go,
  // even if the check runs on after the watch.
  struct Gate {
    HANDLE open = CreateEventW(nullptr, TRUE, FALSE, nullptr), started = CreateEventW(nullptr, TRUE, FALSE, nullptr),
           ended = CreateEventW(nullptr, TRUE, FALSE, nullptr), stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Gate() {
      for (HANDLE event : {open, started, ended, stopped}) CloseHandle(event);
    }
  };
  auto gate = std::make_shared<Gate>();
  WatchCallbacks callbacks = Told::callbacks(told);
  callbacks.check = [gate] {
    SetEvent(gate->started);
    WaitForSingleObject(gate->open, INFINITE);
    SetEvent(gate->ended);
    return false;
  };
  auto watch = std::make_unique<Watch>(callbacks, FirstCheck::AtOnce, quick);
  ASSERT_EQ(WaitForSingleObject(gate->started, 10000), WAIT_OBJECT_0);
  // Stopped from another thread, so a stop that hangs can be noticed within a bound while this
  // thread is still free to open the gate.
  std::thread stopping([&] {
    watch->stop();
    SetEvent(gate->stopped);
  });
  // Doesn't end the test on failure: the gate must still be opened and the thread joined, because
  // destroying a thread that can be joined terminates the program.
  EXPECT_EQ(WaitForSingleObject(gate->stopped, 10000), WAIT_OBJECT_0) << "the stop waited for the check";
  SetEvent(gate->open);
  stopping.join();
  // Lets the abandoned check run to its end before the warnings are read, so its failure has had
  // its chance to be told wrongly.
  ASSERT_EQ(WaitForSingleObject(gate->ended, 10000), WAIT_OBJECT_0);
  watch.reset();
  EXPECT_EQ(told->now().warnings, std::vector<bool>{});
}

}  // namespace
