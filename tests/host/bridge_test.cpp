// goState, goConnect and goDisconnect against the real registry and settings
// file under Wine, called directly and the way the page calls them.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>

#include "host/bridge.h"
#include "proxy/proxy.h"
#include "settings/settings.h"
#include "shell/bind.h"
#include "shell/call_queue.h"
#include "tests/support/system_call_override.h"
#include "tests/support/win32_fixtures.h"
#include "win32/error.h"
#include "win32/utf16.h"

namespace {

const std::string berlin = "Germany \u00b7 Berlin";
constexpr char selectLocation[] = "Location select karo.";
constexpr char settingsInUse[] = "Settings file kisi aur program ke use mein hai — thodi der baad try karo.";
constexpr char disconnectNotSaved[] = "Disconnect ho gaya, lekin settings save nahi hui.";
constexpr char noAnswer[] = "Location jawab nahi de rahi — dusri location chuno.";
constexpr char wantsPassword[] = "Location password maang rahi hai — dusri location chuno.";

// Every address the tests name answers, without a proxy at any of them.
LocationAnswer everyLocationAnswers(const std::string&, uint16_t, std::chrono::milliseconds) {
  return LocationAnswer::Forwards;
}

// How the bridges the tests make ask whether a location answers: a test
// changes this before its calls. A plain function, as the watch's checks may
// outlive a test's bridge.
LocationAnswer (*testCheck)(const std::string&, uint16_t, std::chrono::milliseconds) = everyLocationAnswers;
LocationAnswer checkAsTheTestSays(const std::string& host, uint16_t port, std::chrono::milliseconds within) {
  return testCheck(host, port, within);
}

// The user's own bypass entry first, then those of ours that were missing.
constexpr wchar_t bypass[] = L"<local>;localhost;127.0.0.1";

bool isInstallID(const std::string& id) { return std::regex_match(id, std::regex("win-[0-9a-f]{24}")); }

bool sameValue(const RawValue& a, const RawValue& b) {
  return a.present == b.present && (!a.present || (a.type == b.type && a.data == b.data));
}

// Everything a bridge call could change: the three proxy values, the
// settings file's bytes and the record in memory.
struct Snapshot {
  RawValue enable, server, bypassList;
  std::string file;
  Config record;

  static Snapshot take(const TempAppData& appData, const Settings& settings) {
    return {readRaw(L"ProxyEnable"), readRaw(L"ProxyServer"), readRaw(L"ProxyOverride"),
            readFileBytes(appData.settingsFile()), settings.record()};
  }
};

void expectUnchanged(const Snapshot& before, const TempAppData& appData, const Settings& settings) {
  Snapshot after = Snapshot::take(appData, settings);
  EXPECT_TRUE(sameValue(after.enable, before.enable)) << "ProxyEnable";
  EXPECT_TRUE(sameValue(after.server, before.server)) << "ProxyServer";
  EXPECT_TRUE(sameValue(after.bypassList, before.bypassList)) << "ProxyOverride";
  EXPECT_EQ(after.file, before.file);
  EXPECT_EQ(after.record, before.record);
}

// Stand-ins for the file calls of a save, each failing with a code of its own.
HANDLE WINAPI createFileFailing(const wchar_t*, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
  SetLastError(ERROR_PATH_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}
BOOL WINAPI writeFileFailing(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*) {
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}
BOOL WINAPI flushFileFailing(HANDLE) {
  SetLastError(ERROR_WRITE_FAULT);
  return FALSE;
}
BOOL WINAPI moveFileFailing(const wchar_t*, const wchar_t*, DWORD) {
  SetLastError(ERROR_NOT_READY);
  return FALSE;
}

// Fails only a write of the settings copy, not of the proxy values.
LSTATUS WINAPI setValueFailingForTheCopy(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                                         DWORD size) {
  if (name && std::wstring_view(name).find(L"config.json") != std::wstring_view::npos) return ERROR_REGISTRY_IO_FAILED;
  return RegSetValueExW(key, name, reserved, type, data, size);
}

// A connect to Berlin with one system call failing.
template <class Call>
std::function<std::string(Bridge&)> connectFailing(Call SystemCalls::*entry, std::type_identity_t<Call> standIn) {
  return [=](Bridge& bridge) {
    OverrideSystemCall failing(entry, standIn);
    return bridge.connect("10.0.0.5", 81, berlin);
  };
}

// The page's side of the host's message: how many times it was told.
class PageTold {
 public:
  std::function<void()> teller() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++times_;
      told_.notify_all();
    };
  }
  // Whether it was told within the time.
  bool waitFor(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    return told_.wait_for(lock, within, [&] { return times_ > 0; });
  }
  int times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  int times_ = 0;
};

class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    // The user's own setting: a company proxy, switched off.
    setDwordValue(L"ProxyEnable", 0);
    setTextValue(L"ProxyServer", L"corp:3128");
    setTextValue(L"ProxyOverride", L"<local>");
    testCheck = everyLocationAnswers;
    restart();
  }
  void TearDown() override {
    bridge.reset();
    testCheck = everyLocationAnswers;
  }

  // A start of the program, as main makes one.
  void restart() {
    bridge.reset();
    settings.load();
    bridge.emplace(settings, checkAsTheTestSays);
  }
  nlohmann::json goState() { return bridge->state(); }
  std::string goConnect(const std::string& host, int64_t port, const std::string& label) {
    return bridge->connect(host, port, label);
  }
  std::string goDisconnect() { return bridge->disconnect(); }
  Snapshot snapshot() const { return Snapshot::take(appData, settings); }
  void expectUnchanged(const Snapshot& before) const { ::expectUnchanged(before, appData, settings); }
  const Config& record() const { return settings.record(); }

  TestCurrentUser testUser;
  TempAppData appData;
  Settings settings;
  std::optional<::Bridge> bridge;
};

TEST_F(Bridge, ARefusedLocationChangesNeitherTheRegistryNorTheSettings) {
  struct Case {
    const char* name;
    std::string host;
    int64_t port;
  } cases[] = {
      {"empty host", "", 81},
      {"port 0", "10.0.0.5", 0},
      {"empty host and port 0", "", 0},
      {"negative port", "10.0.0.5", -5},
      {"port past 65535", "10.0.0.5", 65536},
      {"port past 32 bits", "10.0.0.5", int64_t(1) << 32 | 81},
      {"a second proxy in the host", "10.0.0.5:81;https=evil", 81},
      {"equals in the host", "http=evil", 81},
      {"slash in the host", "evil/x", 81},
      {"space in the host", "evil host", 81},
      {"control character in the host", "evil\x01", 81},
      {"URL as host", "http://x", 81},
      {"unbracketed IPv6", "2001:db8::1", 81},
      {"bad IPv4", "999.1.1.1", 81},
  };
  for (const char* state : {"not connected", "connected"}) {
    SCOPED_TRACE(state);
    if (std::string(state) == "connected") ASSERT_EQ(goConnect("10.0.0.6", 82, "France \u00b7 Paris"), "");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Snapshot before = snapshot();
      EXPECT_EQ(goConnect(c.host, c.port, berlin), selectLocation);
      expectUnchanged(before);
    }
  }
}

// One loopback listener that answers one connection with `reply`, or, with
// none, a port where nothing listens.
class LoopbackLocation {
 public:
  explicit LoopbackLocation(std::string reply, bool listening = true) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (!listening) {
      closesocket(socket_);
      socket_ = INVALID_SOCKET;
      return;
    }
    listen(socket_, 1);
    server_ = std::thread([this, reply] {
      SOCKET connection = accept(socket_, nullptr, nullptr);
      if (connection == INVALID_SOCKET) return;
      char request[256];
      recv(connection, request, sizeof request, 0);
      send(connection, reply.data(), int(reply.size()), 0);
      closesocket(connection);
    });
  }
  ~LoopbackLocation() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);  // ends an accept that no connect reached
    if (server_.joinable()) server_.join();
    WSACleanup();
  }
  uint16_t port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread server_;
};

TEST_F(Bridge, ALocationThatDoesNotOpenATunnelIsRefusedBeforeAnythingIsSwitched) {
  testCheck = checkLocation;
  struct Case {
    const char* name;
    std::string reply;
    bool listening;
    std::string answer;
  } cases[] = {
      {"nothing listens", "", false, noAnswer},
      {"closed without a word", "", true, noAnswer},
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", true, noAnswer},
      {"a proxy that refuses the tunnel", "HTTP/1.0 403 Forbidden\r\n\r\n", true, noAnswer},
      {"a proxy that wants a password", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true, wantsPassword},
      {"a proxy that opens the tunnel", "HTTP/1.0 200 Connection established\r\n\r\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot before = snapshot();
    LoopbackLocation location(c.reply, c.listening);
    EXPECT_EQ(goConnect("127.0.0.1", location.port(), berlin), c.answer);
    if (!c.answer.empty()) {
      expectUnchanged(before);
      continue;
    }
    EXPECT_EQ(textValue(L"ProxyServer"), L"127.0.0.1:" + std::to_wstring(location.port()));
    EXPECT_EQ(appData.storedConfig().Connected, berlin);
  }
}

// A check that waits until the test lets it answer.
std::mutex checkMutex;
std::condition_variable checkChanged;
bool checking = false, checkMayAnswer = false;

LocationAnswer heldCheck(const std::string&, uint16_t, std::chrono::milliseconds) {
  std::unique_lock<std::mutex> lock(checkMutex);
  checking = true;
  checkChanged.notify_all();
  checkChanged.wait(lock, [] { return checkMayAnswer; });
  return LocationAnswer::Forwards;
}

TEST_F(Bridge, StateAnswersBesideAConnectUnderWayAsTheRecordWasWhenItBegan) {
  testCheck = heldCheck;
  checking = checkMayAnswer = false;
  std::string answer = "unanswered";
  std::thread connecting([&] { answer = goConnect("10.0.0.5", 81, berlin); });
  {
    std::unique_lock<std::mutex> lock(checkMutex);
    checkChanged.wait(lock, [] { return checking; });
  }
  const nlohmann::json during = goState();
  {
    std::lock_guard<std::mutex> lock(checkMutex);
    checkMayAnswer = true;
    checkChanged.notify_all();
  }
  connecting.join();
  // The state from before, named as such: the page shows the connect under way.
  EXPECT_EQ(during["under_way"], "connect");
  EXPECT_EQ(during["connected"], "");
  EXPECT_EQ(during["install_id"], record().InstallID);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(goState()["connected"], berlin);
  EXPECT_EQ(goState()["under_way"], "");
}

TEST_F(Bridge, AConnectWhoseWindowClosesDuringTheCheckSwitchesNothing) {
  testCheck = heldCheck;
  checking = checkMayAnswer = false;
  std::stop_source closing;
  Snapshot before = snapshot();
  std::string answer;
  std::thread connecting([&] { answer = bridge->connect("10.0.0.5", 81, berlin, closing.get_token()); });
  {
    std::unique_lock<std::mutex> lock(checkMutex);
    checkChanged.wait(lock, [] { return checking; });
  }
  closing.request_stop();
  {
    std::lock_guard<std::mutex> lock(checkMutex);
    checkMayAnswer = true;
    checkChanged.notify_all();
  }
  connecting.join();
  EXPECT_EQ(answer, "Window band ho gayi, isliye connect nahi kiya.");
  expectUnchanged(before);
  EXPECT_EQ(goState()["connected"], "");
}

TEST_F(Bridge, ConnectWritesTheAddressAndStoresTheLabel) {
  struct Case {
    std::string host;
    int64_t port;
    std::string label;
    std::wstring server;
  } cases[] = {
      {"10.0.0.5", 81, berlin, L"10.0.0.5:81"},
      {"de1.proxy.example", 65535, "Germany \u00b7 Frankfurt", L"de1.proxy.example:65535"},
      {"[2001:db8::5]", 1, "Japan \u00b7 Tokyo", L"[2001:db8::5]:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(goConnect(c.host, c.port, c.label), "");
    EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
    EXPECT_EQ(textValue(L"ProxyServer"), c.server);
    EXPECT_EQ(textValue(L"ProxyOverride"), bypass);
    EXPECT_EQ(record().Connected, c.label);
    EXPECT_EQ(appData.storedConfig(), record());
    EXPECT_NE(readFileBytes(appData.settingsFile()).find(c.label), std::string::npos);  // as UTF-8
    // The user's own values are saved once, from before the first switch-on.
    EXPECT_TRUE(record().HasPrev);
    EXPECT_EQ(record().PrevEnable, 0u);
    EXPECT_EQ(record().PrevServer, "corp:3128");
  }
  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(record().Connected, "");
  EXPECT_EQ(appData.storedConfig(), record());
}

TEST_F(Bridge, StateOnAFreshInstall) {
  const nlohmann::json state = goState();
  EXPECT_EQ(state, (nlohmann::json{{"install_id", appData.storedConfig().InstallID}, {"connected", ""},
                                   {"under_way", ""}, {"warning", ""}, {"notice", ""}, {"values_lost", false},
                                   {"since", 0}}));
  EXPECT_TRUE(isInstallID(state["install_id"])) << state.dump();
}

// A restart keeps the label and when the connection began, for the page's timer.
TEST_F(Bridge, ARestartWhileConnectedReturnsTheStoredLabel) {
  using namespace std::chrono;
  const int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string id = record().InstallID;
  const int64_t since = goState()["since"];
  EXPECT_GE(since, before);
  EXPECT_LE(since, after);

  restart();  // the next run
  nlohmann::json state = goState();
  EXPECT_EQ(state["connected"], berlin);
  EXPECT_EQ(state["install_id"], id);
  EXPECT_EQ(state["since"], since);

  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(goState()["connected"], "");
  EXPECT_EQ(goState()["since"], 0);
}

LSTATUS WINAPI openKeyDenyingInternetSettings(HKEY root, const wchar_t* path, DWORD options, REGSAM access, HKEY* key) {
  if (path && std::wstring_view(path) == internetSettingsKey) return ERROR_ACCESS_DENIED;
  return RegOpenKeyExW(root, path, options, access, key);
}

TEST_F(Bridge, AKeyThatCannotBeOpenedGivesTheSystemsTextAndChangesNothing) {
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  const std::string systemText = errorText(WinError{ERROR_ACCESS_DENIED});
  ASSERT_EQ(systemText.find("winapi error"), std::string::npos) << systemText;

  Snapshot before = snapshot();
  std::string disconnect, connect;
  {
    OverrideSystemCall denied(&SystemCalls::openKey, openKeyDenyingInternetSettings);
    disconnect = goDisconnect();
    connect = goConnect("10.0.0.6", 82, "France \u00b7 Paris");
  }
  EXPECT_EQ(disconnect, systemText);
  EXPECT_EQ(connect, systemText);
  expectUnchanged(before);
  EXPECT_EQ(goState()["connected"], berlin);  // still connected

  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

TEST_F(Bridge, AConnectWhoseRecordCannotBeSavedAnswersTheErrorAndSwitchesNothing) {
  auto connect = [](::Bridge& bridge) { return bridge.connect("10.0.0.5", 81, berlin); };
  const std::string temporary = appData.settingsFile() + ".tmp";
  struct Case {
    const char* name;
    std::string answer;
    std::function<std::string(::Bridge&)> attempt;  // a connect that meets the failure
  } cases[] = {
      {"the temporary file can't be made", errorText(WinError{ERROR_PATH_NOT_FOUND}),
       connectFailing(&SystemCalls::createFile, createFileFailing)},
      {"the disk is full", errorText(WinError{ERROR_DISK_FULL}), connectFailing(&SystemCalls::writeFile, writeFileFailing)},
      {"the flush fails", errorText(WinError{ERROR_WRITE_FAULT}), connectFailing(&SystemCalls::flushFile, flushFileFailing)},
      {"the rename fails", errorText(WinError{ERROR_NOT_READY}), connectFailing(&SystemCalls::moveFile, moveFileFailing)},
      {"the copy can't be written", errorText(WinError{ERROR_REGISTRY_IO_FAILED}),
       connectFailing(&SystemCalls::setValue, setValueFailingForTheCopy)},
      {"a folder stands where the temporary file goes", errorText(WinError{ERROR_ACCESS_DENIED}),
       [&](::Bridge& bridge) {
         CreateDirectoryW(toWide(temporary).c_str(), nullptr);
         std::string answer = connect(bridge);
         RemoveDirectoryW(toWide(temporary).c_str());
         return answer;
       }},
      {"another program holds the file through every retry", settingsInUse,
       [&](::Bridge& bridge) {
         HANDLE held = CreateFileW(toWide(appData.settingsFile()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         std::string answer = connect(bridge);
         CloseHandle(held);
         return answer;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot before = snapshot();
    EXPECT_EQ(c.attempt(*bridge), c.answer);
    expectUnchanged(before);
    EXPECT_FALSE(fileExists(temporary));
    EXPECT_EQ(goState()["connected"], "");
  }
  EXPECT_EQ(connect(*bridge), "");
  EXPECT_EQ(appData.storedConfig().PrevServer, "corp:3128");
}

// Saves that fail from the given one on, the ones before going through.
int savesToPass = 0;
BOOL WINAPI moveFileFailingAfterSome(const wchar_t* from, const wchar_t* to, DWORD flags) {
  if (savesToPass-- > 0) return MoveFileExW(from, to, flags);
  SetLastError(ERROR_NOT_READY);
  return FALSE;
}

// A save that fails once the system has changed leaves the program as the
// system is: connected after a switch, whose record on the disk already
// names it, and disconnected after a restore, which says the file still
// names the location until the next call saves it.
TEST_F(Bridge, ASaveThatFailsAfterTheSwitchIsCaughtUpWith) {
  const RawValue userEnable = readRaw(L"ProxyEnable"), userServer = readRaw(L"ProxyServer");
  struct Case {
    const char* name;
    bool connectedBefore;  // to Paris, saved
    int savesToPass;
    bool disconnect;  // else a connect to Berlin
    std::string answer;
  } cases[] = {
      // A connect saves once, before its writes, and so can't fail after
      // them; the restore saves once, after its writes.
      {"the record of a restore", true, 0, true, disconnectNotSaved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connectedBefore) ASSERT_EQ(goConnect("10.0.0.6", 82, "France \u00b7 Paris"), "");
    std::string answer;
    {
      savesToPass = c.savesToPass;
      OverrideSystemCall failing(&SystemCalls::moveFile, moveFileFailingAfterSome);
      answer = c.disconnect ? goDisconnect() : goConnect("10.0.0.5", 81, berlin);
    }
    EXPECT_EQ(answer, c.answer);
    if (c.disconnect) {
      EXPECT_TRUE(sameValue(readRaw(L"ProxyEnable"), userEnable)) << "the user's own setting is back";
      EXPECT_TRUE(sameValue(readRaw(L"ProxyServer"), userServer));
    } else {
      EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
    }
    EXPECT_NE(appData.storedConfig(), record());
    // Once the file can be written, goState has the line put the record right.
    EXPECT_EQ(goState()["connected"], c.disconnect ? "" : berlin);
    bridge->finishTasks();
    EXPECT_EQ(appData.storedConfig(), record());
    EXPECT_EQ(settingsCopy(appData.settingsFile()), encodeConfig(record()));
  }
}

// A file another program held through the start's retries is read again at
// the next call; meanwhile a connect or disconnect does nothing and says why.
TEST_F(Bridge, ASettingsFileHeldAtTheStartIsReadAgainAtTheNextCall) {
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  const Config saved = record();
  setSettingsCopy(appData.settingsFile(), std::nullopt);  // as an earlier version left it
  HANDLE held = CreateFileW(toWide(appData.settingsFile()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  restart();  // the next start
  const RawValue enable = readRaw(L"ProxyEnable"), server = readRaw(L"ProxyServer");
  EXPECT_EQ(goConnect("10.0.0.6", 82, "France \u00b7 Paris"), settingsInUse);
  EXPECT_EQ(goDisconnect(), settingsInUse);
  EXPECT_TRUE(sameValue(readRaw(L"ProxyEnable"), enable));
  EXPECT_TRUE(sameValue(readRaw(L"ProxyServer"), server));
  CloseHandle(held);

  // goState has the line read it again, and the page hears what it found.
  PageTold page;
  bridge->listen(page.teller());
  EXPECT_EQ(goState()["connected"], "");
  ASSERT_TRUE(page.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(goState()["connected"], berlin);
  bridge->finishTasks();
  EXPECT_EQ(record(), saved);
  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

// A check that counts the locations it was asked about.
int checksMade = 0;
LocationAnswer countedCheck(const std::string&, uint16_t, std::chrono::milliseconds) {
  ++checksMade;
  return LocationAnswer::Forwards;
}

TEST_F(Bridge, AnEmptyLabelIsRefusedBeforeTheLocationIsChecked) {
  testCheck = countedCheck;
  checksMade = 0;
  Snapshot before = snapshot();
  EXPECT_EQ(goConnect("10.0.0.5", 81, ""), selectLocation);
  EXPECT_EQ(checksMade, 0);
  expectUnchanged(before);
}

// goState on a thread of its own: the answer, or nothing when none came in
// 30 s, which only a goState that waits for a task held until after it does.
std::optional<nlohmann::json> stateUnlessItWaits(::Bridge& bridge) {
  auto answered = std::make_shared<std::promise<nlohmann::json>>();
  std::future<nlohmann::json> answer = answered->get_future();
  std::thread([&bridge, answered] { answered->set_value(bridge.state()); }).detach();
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    answer.wait();  // the thread uses the bridge: it must end before the test does
    return std::nullopt;
  }
  return answer.get();
}

// The first goState answer whose member says what it should, asked again
// and again; nothing when none has in 30 s.
std::optional<nlohmann::json> stateSaying(::Bridge& bridge, const char* member, const nlohmann::json& value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    nlohmann::json state = bridge.state();
    if (state[member] == value) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The first answer that names the call under way: only one given while that call runs can.
std::optional<nlohmann::json> stateNaming(::Bridge& bridge, const std::string& call) {
  return stateSaying(bridge, "under_way", call);
}

// A file another program holds makes every save wait about 2 s before it
// fails; the page's state never waits for that, beside a disconnect that
// does or alone with a save behind.
TEST_F(Bridge, StateAnswersAtOnceWhileTheFileIsHeld) {
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  HANDLE held = CreateFileW(toWide(appData.settingsFile()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  std::string answer;
  std::thread disconnecting([&] { answer = goDisconnect(); });
  std::optional<nlohmann::json> beside = stateNaming(*bridge, "disconnect");
  disconnecting.join();
  ASSERT_TRUE(beside.has_value()) << "goState never answered during the disconnect";
  EXPECT_EQ((*beside)["connected"], berlin) << "the state from before, named as such";
  EXPECT_EQ(answer, disconnectNotSaved);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");

  std::optional<nlohmann::json> alone = stateUnlessItWaits(*bridge);
  ASSERT_TRUE(alone.has_value()) << "goState waited for the held file";
  EXPECT_EQ((*alone)["connected"], "");
  EXPECT_EQ((*alone)["under_way"], "");
  bridge->finishTasks();
  EXPECT_FALSE(settings.saved()) << "the file is still behind";

  CloseHandle(held);
  EXPECT_EQ(goState()["connected"], "");
  bridge->finishTasks();
  EXPECT_EQ(appData.storedConfig(), record());
}

// A door in the registry reads the program makes: while armed, the next read
// waits there until the test opens the door. The tests' own reads and writes
// go past the system-call table and never meet it.
class ReadDoor {
 public:
  static void arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    arrived_ = open_ = false;
  }
  static bool waitForArrival() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [] { return arrived_; });
  }
  static void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    armed_ = false;
    changed_.notify_all();
  }
  static LSTATUS WINAPI queryValue(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                                   DWORD* size) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (armed_ && !arrived_) {
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [] { return open_; });
      }
    }
    return RegQueryValueExW(key, name, reserved, type, data, size);
  }

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline bool armed_ = false, arrived_ = false, open_ = false;
};

// Whatever task holds the line, goState answers at once from what the line
// published, naming the call under way: each task here is held in the middle
// of its registry reads until goState has answered.
TEST_F(Bridge, StateAnswersAtOnceWhileAnyTaskIsUnderWay) {
  struct Case {
    const char* name;
    bool connectedBefore;
    std::function<std::string(::Bridge&)> task;  // runs on a thread of its own; nothing for a change heard
    std::function<void()> change;
    std::string underWay;
    nlohmann::json connectedDuring;
  };
  const Case cases[] = {
      {"a connect", false, [](::Bridge& b) { return b.connect("10.0.0.5", 81, berlin); }, nullptr, "connect", ""},
      {"a connect from one location to another", true, [](::Bridge& b) { return b.connect("10.0.0.6", 82, berlin); },
       nullptr, "connect", berlin},
      {"a disconnect", true, [](::Bridge& b) { return b.disconnect(); }, nullptr, "disconnect", berlin},
      {"a change the watch heard", true, nullptr, [] { setTextValue(L"ProxyOverride", L"<local>;*.corp.example"); }, "",
       berlin},
  };
  OverrideSystemCall door(&SystemCalls::queryValue, &ReadDoor::queryValue);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDwordValue(L"ProxyEnable", 0);
    setTextValue(L"ProxyServer", L"corp:3128");
    setTextValue(L"ProxyOverride", L"<local>");
    restart();
    bridge->keepWatch();
    if (c.connectedBefore) ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
    ReadDoor::arm();
    std::thread task;
    if (c.task) task = std::thread([&] { c.task(*bridge); });
    else c.change();
    ASSERT_TRUE(ReadDoor::waitForArrival());
    std::optional<nlohmann::json> during = stateUnlessItWaits(*bridge);
    ReadDoor::open();
    if (task.joinable()) task.join();
    ASSERT_TRUE(during.has_value()) << "goState waited for the task";
    EXPECT_EQ((*during)["under_way"], c.underWay);
    EXPECT_EQ((*during)["connected"], c.connectedDuring);
    bridge->finishTasks();
    goDisconnect();
  }
}

// The file can't be read at all, but its copy can: the power button still
// puts the user's values back, from the copy, and says the file wasn't saved.
TEST_F(Bridge, AnUnreadableFileGivesWayToItsCopyForTheDisconnect) {
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  DeleteFileW(toWide(appData.settingsFile()).c_str());
  CreateDirectoryW(toWide(appData.settingsFile()).c_str(), nullptr);
  restart();
  EXPECT_EQ(goState()["connected"], berlin);
  const Snapshot before = snapshot();
  EXPECT_EQ(goConnect("10.0.0.6", 82, "France \u00b7 Paris"), errorText(WinError{ERROR_ACCESS_DENIED}));
  EXPECT_TRUE(sameValue(readRaw(L"ProxyServer"), before.server)) << "no switch without the file";

  EXPECT_EQ(goDisconnect(), disconnectNotSaved);
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(goState()["connected"], "");
  Config copied;
  ASSERT_TRUE(decodeConfig(settingsCopy(appData.settingsFile()).value_or(""), copied));
  EXPECT_EQ(copied.State, Life::Nothing);
  RemoveDirectoryW(toWide(appData.settingsFile()).c_str());
  restart();  // the next start goes by the copy
  EXPECT_EQ(goState()["connected"], "");
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

// Both copies of the record lost while the location is in force: the page
// is told, its power button switches the proxy off, and a fresh record at
// the next start doesn't make the loss go away before then.
TEST_F(Bridge, ValuesLostWhileAManualProxyIsOnAreSaidUntilThePowerButtonSwitchesItOff) {
  constexpr char lostNotice[] = "Aapki purani proxy settings kho gayi — power button dabao to proxy band ho jayegi.";
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  bridge.reset();
  writeFileBytes(appData.settingsFile(), "null");
  setSettingsCopy(appData.settingsFile(), "{\"install_id\": \"win-0011");
  const std::wstring damaged = L"{\"install_id\": \"win-0011";  // and the user's own copy
  RegSetKeyValueW(HKEY_CURRENT_USER, settingsCopyKey, userCopyName, REG_SZ, damaged.c_str(),
                  DWORD((damaged.size() + 1) * sizeof(wchar_t)));
  restart();
  EXPECT_TRUE(fileExists(appData.settingsFile() + ".damaged"));

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start ? "the next start" : "the start that found it");
    nlohmann::json state = goState();
    EXPECT_EQ(state["values_lost"], true);
    EXPECT_EQ(state["notice"], lostNotice);
    EXPECT_EQ(state["connected"], "");
    EXPECT_EQ(appData.storedConfig().State, Life::Lost);
    restart();
  }
  Snapshot before = snapshot();
  EXPECT_EQ(goConnect("10.0.0.6", 82, "France \u00b7 Paris"), lostNotice);
  EXPECT_TRUE(sameValue(readRaw(L"ProxyServer"), before.server));

  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81") << "only switched off: the user's server is not known";
  EXPECT_EQ(goState()["values_lost"], false);
  EXPECT_EQ(goState()["notice"], "");
  restart();
  EXPECT_EQ(goState()["values_lost"], false);
  EXPECT_EQ(goConnect("10.0.0.6", 82, "France \u00b7 Paris"), "");
  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
}

// Both copies lost with no manual proxy in force: nothing was left at a
// location, so nothing is said.
TEST_F(Bridge, ValuesLostWithoutAManualProxyOnAreNothingToSay) {
  writeFileBytes(appData.settingsFile(), "[]");
  setSettingsCopy(appData.settingsFile(), std::nullopt);
  restart();
  EXPECT_EQ(goState()["values_lost"], false);
  EXPECT_EQ(goState()["notice"], "");
  EXPECT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

TEST_F(Bridge, ThePagesCallsGoThroughTheBindProtocol) {
  Bindings bindings("the page's secret");
  bindings.add("goState", makeBinding(std::function([&] { return goState(); })));
  bindings.add("goConnect", makeBinding(std::function([&](const std::string& host, int64_t port, const std::string& label) {
                 return goConnect(host, port, label);
               })));
  bindings.add("goDisconnect", makeBinding(std::function([&] { return goDisconnect(); })));
  auto call = [&](Json message) {
    message["secret"] = "the page's secret";
    return Json::parse(bindings.dispatch(message.dump()), nullptr, false);
  };

  Snapshot before = snapshot();
  Json refused = call({{"id", 1}, {"name", "goConnect"}, {"args", {"10.0.0.5", "81", berlin}}});
  EXPECT_EQ(refused.value("id", Json()), 1);
  EXPECT_TRUE(refused.contains("error") && !refused.contains("result")) << refused.dump();
  expectUnchanged(before);

  // null is the zero port, which goConnect itself turns away.
  EXPECT_EQ(call({{"id", 2}, {"name", "goConnect"}, {"args", {"10.0.0.5", nullptr, berlin}}}),
            (Json{{"id", 2}, {"result", selectLocation}}));
  expectUnchanged(before);

  EXPECT_EQ(call({{"id", 3}, {"name", "goState"}, {"args", Json::array()}}),
            (Json{{"id", 3},
                  {"result", {{"install_id", record().InstallID}, {"connected", ""}, {"under_way", ""}, {"warning", ""},
                              {"notice", ""}, {"values_lost", false}, {"since", 0}}}}));

  EXPECT_EQ(call({{"id", 4}, {"name", "goConnect"}, {"args", {"10.0.0.5", 81, berlin}}}),
            (Json{{"id", 4}, {"result", ""}}));
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
  EXPECT_EQ(call({{"id", 5}, {"name", "goState"}, {"args", Json::array()}})["result"]["connected"], berlin);

  EXPECT_EQ(call({{"id", 6}, {"name", "goDisconnect"}, {"args", Json::array()}}), (Json{{"id", 6}, {"result", ""}}));
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(record().Connected, "");
}

// While connected, the real watch over Wine's registry: a change that leaves
// our proxy in force keeps the connection, one that replaces it lets go and
// tells the page, and the change itself stays as its maker set it.
TEST_F(Bridge, TheWatchLetsGoOfAProxySomeoneElseReplacedAndKeepsOneStillOurs) {
  constexpr char changedByOthers[] = "Proxy kisi aur ne badla, use waise hi chhoda.";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool letsGo;
    const wchar_t* serverAfter;  // ProxyServer once the change is settled and the user disconnected
    const wchar_t* bypassAfter;
  };
  const std::wstring theirBypass = std::wstring(bypass) + L";*.corp.example";
  const Case cases[] = {
      {"ProxyServer set by hand", [] { setTextValue(L"ProxyServer", L"other.corp:8080"); }, true, L"other.corp:8080",
       L"<local>"},
      {"a setup script added", [] { setTextValue(L"AutoConfigURL", L"http://wpad.corp.example/proxy.pac"); }, true,
       L"corp:3128", L"<local>"},
      {"the manual proxy switched off", [] { setDwordValue(L"ProxyEnable", 0); }, true, L"corp:3128", L"<local>"},
      {"a bypass entry added", [&] { setTextValue(L"ProxyOverride", theirBypass); }, false, L"corp:3128",
       theirBypass.c_str()},
      {"ProxyServer written again as it is", [] { setTextValue(L"ProxyServer", L"10.0.0.5:81"); }, false, L"corp:3128",
       L"<local>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deleteValue(L"AutoConfigURL");
    setDwordValue(L"ProxyEnable", 0);
    setTextValue(L"ProxyServer", L"corp:3128");
    setTextValue(L"ProxyOverride", L"<local>");
    restart();
    PageTold page;
    bridge->listen(page.teller());
    bridge->keepWatch();
    ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
    // The watch's news of the switch's own writes, looked at: still ours.
    ASSERT_TRUE(bridge->waitForNewsBeyond(0, std::chrono::seconds(10)));
    bridge->finishTasks();
    const uint64_t newsBefore = bridge->newsHandled();

    c.change();
    // Someone else's changes are looked at after 200 ms of quiet, 1 s at the latest.
    if (c.letsGo) {
      ASSERT_TRUE(page.waitFor(std::chrono::seconds(10)));
    } else {
      // A value nobody reads, written after theirs, is surely heard: its news
      // comes once their change has been looked at too. Wine says nothing of
      // a value written again as it was.
      setTextValue(L"FenroTestMarker", L"heard");
      ASSERT_TRUE(bridge->waitForNewsBeyond(newsBefore, std::chrono::seconds(10)));
      deleteValue(L"FenroTestMarker");
    }
    bridge->finishTasks();
    const nlohmann::json state = goState();
    if (c.letsGo) {
      EXPECT_EQ(page.times(), 1);
      EXPECT_EQ(state["connected"], "");
      EXPECT_EQ(state["notice"], changedByOthers);
      EXPECT_EQ(record().State, Life::Nothing);
      EXPECT_EQ(appData.storedConfig().State, Life::Nothing) << "a start after this has nothing to put back";
      EXPECT_EQ(goDisconnect(), "") << "nothing of ours is left to put back";
    } else {
      EXPECT_EQ(state["connected"], berlin);
      EXPECT_EQ(state["notice"], "");
      EXPECT_EQ(record().State, Life::On);
      EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
      goDisconnect();
    }
    EXPECT_EQ(textValue(L"ProxyServer"), c.serverAfter);
    EXPECT_EQ(textValue(L"ProxyOverride"), c.bypassAfter);
    EXPECT_EQ(goState()["connected"], "");
  }
}

// Once disconnected, a change is nobody's business: the user's own from then
// on, which the next connect keeps and its disconnect puts back. A listener
// detached hears nothing, though the watch goes on.
TEST_F(Bridge, NoWatchOutlivesTheConnectionAndNoListenerItsDetaching) {
  for (bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "after a disconnect" : "after the listener detached");
    setDwordValue(L"ProxyEnable", 0);
    setTextValue(L"ProxyServer", L"corp:3128");
    restart();
    PageTold page;
    bridge->listen(page.teller());
    bridge->keepWatch();
    ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
    if (disconnect) ASSERT_EQ(goDisconnect(), "");
    else bridge->listen(nullptr);
    bridge->finishTasks();

    setTextValue(L"ProxyServer", L"other.corp:8080");
    if (disconnect) {
      EXPECT_EQ(record().State, Life::Nothing);
      ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
      EXPECT_EQ(record().PrevServer, "other.corp:8080") << "the user's new server kept as their own";
      ASSERT_EQ(goDisconnect(), "");
      EXPECT_EQ(textValue(L"ProxyServer"), L"other.corp:8080");
    } else {
      // The watch let go of the proxy someone else replaced, and told nobody.
      ASSERT_TRUE(stateSaying(*bridge, "connected", "").has_value());
      bridge->finishTasks();
      EXPECT_EQ(textValue(L"ProxyServer"), L"other.corp:8080");
    }
    EXPECT_EQ(page.times(), 0);
  }
}

// A connected start keeps watch from the start.
TEST_F(Bridge, AConnectedStartWatchesAtOnce) {
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  restart();
  PageTold page;
  bridge->listen(page.teller());
  bridge->keepWatch();
  setTextValue(L"ProxyServer", L"other.corp:8080");
  EXPECT_TRUE(page.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(goState()["connected"], "");
  EXPECT_EQ(textValue(L"ProxyServer"), L"other.corp:8080");
}

// Someone else's write, made from inside one of ours: our writes of the
// proxy values and WinINet's options are counted, and apart from them the
// saves of the settings copy; theirs comes just after the one it names.
struct TheirWrite {
  int afterOurs = 0;
  int afterSaves = 0;  // else after this many saves
  std::function<void()> write;
};
TheirWrite theirWrite;
int ourWrites = 0, ourSaves = 0;
bool theyWrote = false;

void theirTurn() {
  const bool due = theirWrite.afterSaves ? ourSaves == theirWrite.afterSaves : ourWrites == theirWrite.afterOurs;
  if (!theyWrote && theirWrite.write && due) {
    theyWrote = true;
    theirWrite.write();  // past the system-call table: not one of ours
  }
}
// A save writes the user's copy, then the copy of its path: the last is the save's.
bool isSave(const wchar_t* name) {
  return name && std::wstring_view(name).find(L"config.json") != std::wstring_view::npos;
}
bool isOurProxyValue(const wchar_t* name) { return !isSave(name) && !(name && std::wstring_view(name) == userCopyName); }
LSTATUS WINAPI setValueThenTheirs(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                                  DWORD size) {
  const LSTATUS status = RegSetValueExW(key, name, reserved, type, data, size);
  if (isOurProxyValue(name)) ++ourWrites;
  else if (isSave(name)) ++ourSaves;
  else return status;
  theirTurn();
  return status;
}
LSTATUS WINAPI deleteValueThenTheirs(HKEY key, const wchar_t* name) {
  const LSTATUS status = RegDeleteValueW(key, name);
  if (isOurProxyValue(name)) {
    ++ourWrites;
    theirTurn();
  }
  return status;
}
SystemCalls::InternetSetOption setOptionBefore = nullptr;
BOOL WINAPI setOptionThenTheirs(void* internet, DWORD option, void* buffer, DWORD length) {
  const BOOL done = setOptionBefore(internet, option, buffer, length);
  ++ourWrites;
  theirTurn();
  return done;
}

// Someone else writes at each step of a connect and of a disconnect, between
// our writes or after them, while the watch is on: their values stay as they
// set them, and the page hears that the proxy is theirs, from the call's
// answer or by itself.
TEST_F(Bridge, SomeoneElsesWriteDuringAConnectOrADisconnectIsKeptAndTold) {
  constexpr char changedByOthers[] = "Proxy kisi aur ne badla, use waise hi chhoda.";
  const std::wstring theirServer = L"other.corp:8080";
  const std::wstring theirScript = L"http://wpad.corp.example/proxy.pac";
  struct Case {
    const char* name;
    bool disconnect;  // else a connect
    int afterOurs;    // their write comes after this many of ours; -1: once the call has answered
    int afterSaves;   // else after this many saves
    const wchar_t* value;
    std::optional<DWORD> number;  // their value: a number, else a text
    std::wstring text;
  };
  // The connect saves once, then writes ProxyEnable, ProxyServer,
  // ProxyOverride, takes AutoConfigURL away, sets the LAN connection's
  // options, from which WinINet writes the legacy values again, tells WinINet
  // the settings changed (writes 1 to 8) and asks whether it took them. The
  // disconnect sets the LAN connection's options (write 1), writes
  // ProxyServer, ProxyOverride, AutoConfigURL and ProxyEnable (2 to 5), tells
  // WinINet (6 to 8) and then saves once.
  const Case cases[] = {
      {"connect: their ProxyServer, after the switch's save", false, 0, 1, L"ProxyServer", std::nullopt, theirServer},
      {"connect: their proxy off, after our last write", false, 8, 0, L"ProxyEnable", 0, L""},
      {"connect: their setup script, after the switch's save", false, 0, 1, L"AutoConfigURL", std::nullopt,
       theirScript},
      {"connect: their ProxyServer, after our ProxyServer", false, 2, 0, L"ProxyServer", std::nullopt, theirServer},
      {"connect: their ProxyServer, after our last write", false, 8, 0, L"ProxyServer", std::nullopt, theirServer},
      {"connect: their ProxyServer, once the connect answered", false, -1, 0, L"ProxyServer", std::nullopt, theirServer},
      {"disconnect: their ProxyServer, after ours", true, 2, 0, L"ProxyServer", std::nullopt, theirServer},
      {"disconnect: their ProxyOverride, after ours", true, 3, 0, L"ProxyOverride", std::nullopt,
       L"<local>;*.corp.example"},
      {"disconnect: their setup script, after our AutoConfigURL", true, 4, 0, L"AutoConfigURL", std::nullopt, theirScript},
      {"disconnect: their proxy on, after our ProxyEnable", true, 5, 0, L"ProxyEnable", 1, L""},
      {"disconnect: their ProxyServer, after our last write", true, 8, 0, L"ProxyServer", std::nullopt, theirServer},
      {"disconnect: their ProxyServer, after the restore's save", true, 0, 1, L"ProxyServer", std::nullopt,
       theirServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deleteValue(L"AutoConfigURL");
    setDwordValue(L"ProxyEnable", 0);
    setTextValue(L"ProxyServer", L"corp:3128");
    setTextValue(L"ProxyOverride", L"<local>");
    restart();
    PageTold page;
    bridge->listen(page.teller());
    bridge->keepWatch();
    if (c.disconnect) ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
    auto theirs = [&] {
      if (c.number) setDwordValue(c.value, *c.number);
      else setTextValue(c.value, c.text);
    };
    std::string answer;
    {
      ourWrites = ourSaves = 0;
      theyWrote = false;
      theirWrite = {c.afterOurs, c.afterSaves, theirs};
      setOptionBefore = systemCalls.setInternetOption;
      OverrideSystemCall set(&SystemCalls::setValue, setValueThenTheirs);
      OverrideSystemCall remove(&SystemCalls::deleteValue, deleteValueThenTheirs);
      OverrideSystemCall option(&SystemCalls::setInternetOption, setOptionThenTheirs);
      answer = c.disconnect ? goDisconnect() : goConnect("10.0.0.5", 81, berlin);
      if (c.afterOurs < 0) theirs();
      theirWrite = {};
    }
    EXPECT_TRUE(c.afterOurs < 0 || theyWrote) << "our writes were " << ourWrites << ", our saves " << ourSaves;
    // Told by the call's answer, or else by the bridge once the watch heard them.
    if (answer != changedByOthers) {
      EXPECT_EQ(answer, "");
      EXPECT_TRUE(page.waitFor(std::chrono::seconds(10))) << "the page was never told";
    }
    bridge->finishTasks();
    const nlohmann::json state = goState();
    EXPECT_EQ(state["connected"], "");
    EXPECT_EQ(state["notice"], changedByOthers);
    EXPECT_EQ(record().State, Life::Nothing);
    if (c.number) EXPECT_EQ(dwordValue(c.value), *c.number);
    else EXPECT_EQ(textValue(c.value), c.text);
  }
  deleteValue(L"AutoConfigURL");
}

// The window closes while a connect of its page is checking a location that
// takes its time, as main orders their ends: the window's call queue first,
// which joins its threads, then the bridge. The connect switches nothing
// and nothing runs on in either once it has gone.
TEST_F(Bridge, AWindowClosedDuringASlowConnectGoesBeforeTheBridgeAndSwitchesNothing) {
  testCheck = heldCheck;
  checking = checkMayAnswer = false;
  Snapshot before = snapshot();
  bridge->keepWatch();
  auto calls = std::make_unique<CallQueue>([] {});
  const std::stop_token closing = calls->stopping();
  std::string answer;
  for (int i = 0; i < 3; ++i) {
    calls->push(1, [&, closing] {
      answer = bridge->connect("10.0.0.5", 81, berlin, closing);
      return std::string("{}");
    });
  }
  {
    std::unique_lock<std::mutex> lock(checkMutex);
    checkChanged.wait(lock, [] { return checking; });
  }
  // The location answers once the window has started closing.
  std::stop_callback answerOnClose(closing, [] {
    std::lock_guard<std::mutex> lock(checkMutex);
    checkMayAnswer = true;
    checkChanged.notify_all();
  });
  calls.reset();
  EXPECT_EQ(answer, "Window band ho gayi, isliye connect nahi kiya.");
  bridge.reset();
  expectUnchanged(before);
  restart();
  EXPECT_EQ(goState()["connected"], "");
}

}  // namespace
