// goState, goConnect and goDisconnect against the real registry and settings
// file under Wine, called directly and the way the page calls them.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>

#include "host/bridge.h"
#include "settings/settings.h"
#include "shell/bind.h"
#include "tests/support/system_call_override.h"
#include "tests/support/win32_fixtures.h"
#include "win32/error.h"
#include "win32/utf16.h"

namespace {

const std::string berlin = "Germany \u00b7 Berlin";
constexpr char selectLocation[] = "Location select karo.";
constexpr char settingsInUse[] = "Settings file kisi aur program ke use mein hai — thodi der baad try karo.";
constexpr char connectNotSaved[] = "Settings save nahi hui, isliye connect nahi kiya.";
constexpr char disconnectNotSaved[] = "Disconnect ho gaya, lekin settings save nahi hui.";
constexpr char noAnswer[] = "Location jawab nahi de rahi — dusri location chuno.";
constexpr char wantsPassword[] = "Location password maang rahi hai — dusri location chuno.";

// Every address the tests name answers, without a proxy at any of them.
LocationAnswer everyLocationAnswers(const std::string&, uint16_t, std::chrono::milliseconds) {
  return LocationAnswer::Forwards;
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

  static Snapshot take(const TempAppData& appData) {
    return {readRaw(L"ProxyEnable"), readRaw(L"ProxyServer"), readRaw(L"ProxyOverride"),
            readFileBytes(appData.settingsFile()), config};
  }
};

void expectUnchanged(const Snapshot& before, const TempAppData& appData) {
  Snapshot after = Snapshot::take(appData);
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
std::function<std::string()> connectFailing(Call SystemCalls::*entry, std::type_identity_t<Call> standIn) {
  return [=] {
    OverrideSystemCall failing(entry, standIn);
    return goConnect("10.0.0.5", 81, berlin);
  };
}

class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    // The user's own setting: a company proxy, switched off.
    setDwordValue(L"ProxyEnable", 0);
    setTextValue(L"ProxyServer", L"corp:3128");
    setTextValue(L"ProxyOverride", L"<local>");
    config = Config{};
    loadConfig();
    locationCheck = everyLocationAnswers;
  }
  void TearDown() override { locationCheck = checkLocation; }

  TestCurrentUser testUser;
  TempAppData appData;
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
      Snapshot before = Snapshot::take(appData);
      EXPECT_EQ(goConnect(c.host, c.port, berlin), selectLocation);
      expectUnchanged(before, appData);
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
  locationCheck = checkLocation;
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
    Snapshot before = Snapshot::take(appData);
    LoopbackLocation location(c.reply, c.listening);
    EXPECT_EQ(goConnect("127.0.0.1", location.port(), berlin), c.answer);
    if (!c.answer.empty()) {
      expectUnchanged(before, appData);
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
  locationCheck = heldCheck;
  checking = checkMayAnswer = false;
  std::string answer = "unanswered";
  std::thread connecting([&] { answer = goConnect("10.0.0.5", 81, berlin); });
  {
    std::unique_lock<std::mutex> lock(checkMutex);
    checkChanged.wait(lock, [] { return checking; });
  }
  std::map<std::string, std::string> during = goState();
  {
    std::lock_guard<std::mutex> lock(checkMutex);
    checkMayAnswer = true;
    checkChanged.notify_all();
  }
  connecting.join();
  EXPECT_EQ(during["connected"], "");
  EXPECT_EQ(during["install_id"], config.InstallID);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(goState()["connected"], berlin);
}

TEST_F(Bridge, AConnectWhoseWindowClosesDuringTheCheckSwitchesNothing) {
  locationCheck = heldCheck;
  checking = checkMayAnswer = false;
  std::stop_source closing;
  windowClosing = closing.get_token();
  Snapshot before = Snapshot::take(appData);
  std::string answer;
  std::thread connecting([&] { answer = goConnect("10.0.0.5", 81, berlin); });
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
  windowClosing = {};
  EXPECT_NE(answer, "");
  expectUnchanged(before, appData);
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
    EXPECT_EQ(config.Connected, c.label);
    EXPECT_EQ(appData.storedConfig(), config);
    EXPECT_NE(readFileBytes(appData.settingsFile()).find(c.label), std::string::npos);  // as UTF-8
    // The user's own values are saved once, from before the first switch-on.
    EXPECT_TRUE(config.HasPrev);
    EXPECT_EQ(config.PrevEnable, 0u);
    EXPECT_EQ(config.PrevServer, "corp:3128");
  }
  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(config.Connected, "");
  EXPECT_EQ(appData.storedConfig(), config);
}

TEST_F(Bridge, StateOnAFreshInstall) {
  std::map<std::string, std::string> state = goState();
  EXPECT_EQ(state.size(), 2u);
  EXPECT_EQ(state["connected"], "");
  EXPECT_TRUE(isInstallID(state["install_id"])) << state["install_id"];
  EXPECT_EQ(state["install_id"], appData.storedConfig().InstallID);
}

TEST_F(Bridge, ARestartWhileConnectedReturnsTheStoredLabel) {
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  std::string id = config.InstallID;

  config = Config{};  // the next run
  loadConfig();
  std::map<std::string, std::string> state = goState();
  EXPECT_EQ(state["connected"], berlin);
  EXPECT_EQ(state["install_id"], id);

  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(goState()["connected"], "");
}

TEST_F(Bridge, AKeyThatCannotBeOpenedGivesTheSystemsTextAndChangesNothing) {
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  const std::string systemText = errorText(WinError{ERROR_FILE_NOT_FOUND});
  ASSERT_EQ(systemText.find("winapi error"), std::string::npos) << systemText;

  Snapshot before = Snapshot::take(appData);
  std::string disconnect, connect;
  {
    HiddenCurrentUser hidden;
    disconnect = goDisconnect();
    connect = goConnect("10.0.0.6", 82, "France \u00b7 Paris");
  }
  EXPECT_EQ(disconnect, systemText);
  EXPECT_EQ(connect, systemText);
  expectUnchanged(before, appData);
  EXPECT_EQ(goState()["connected"], berlin);  // still connected

  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

TEST_F(Bridge, AConnectWhoseRecordCannotBeSavedAnswersTheErrorAndSwitchesNothing) {
  auto connect = [] { return goConnect("10.0.0.5", 81, berlin); };
  const std::string temporary = appData.settingsFile() + ".tmp";
  struct Case {
    const char* name;
    std::string answer;
    std::function<std::string()> attempt;  // a connect that meets the failure
  } cases[] = {
      {"the temporary file can't be made", errorText(WinError{ERROR_PATH_NOT_FOUND}),
       connectFailing(&SystemCalls::createFile, createFileFailing)},
      {"the disk is full", errorText(WinError{ERROR_DISK_FULL}), connectFailing(&SystemCalls::writeFile, writeFileFailing)},
      {"the flush fails", errorText(WinError{ERROR_WRITE_FAULT}), connectFailing(&SystemCalls::flushFile, flushFileFailing)},
      {"the rename fails", errorText(WinError{ERROR_NOT_READY}), connectFailing(&SystemCalls::moveFile, moveFileFailing)},
      {"the copy can't be written", errorText(WinError{ERROR_REGISTRY_IO_FAILED}),
       connectFailing(&SystemCalls::setValue, setValueFailingForTheCopy)},
      {"a folder stands where the temporary file goes", errorText(WinError{ERROR_ACCESS_DENIED}),
       [&] {
         CreateDirectoryW(toWide(temporary).c_str(), nullptr);
         std::string answer = connect();
         RemoveDirectoryW(toWide(temporary).c_str());
         return answer;
       }},
      {"another program holds the file through every retry", settingsInUse,
       [&] {
         HANDLE held = CreateFileW(toWide(appData.settingsFile()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         std::string answer = connect();
         CloseHandle(held);
         return answer;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot before = Snapshot::take(appData);
    EXPECT_EQ(c.attempt(), c.answer);
    expectUnchanged(before, appData);
    EXPECT_FALSE(fileExists(temporary));
    EXPECT_EQ(goState()["connected"], "");
  }
  EXPECT_EQ(connect(), "");
  EXPECT_EQ(appData.storedConfig().PrevServer, "corp:3128");
}

// Saves that fail from the given one on, the ones before going through.
int savesToPass = 0;
BOOL WINAPI moveFileFailingAfterSome(const wchar_t* from, const wchar_t* to, DWORD flags) {
  if (savesToPass-- > 0) return MoveFileExW(from, to, flags);
  SetLastError(ERROR_NOT_READY);
  return FALSE;
}

// The program is connected only on a record that says so: a label that can't
// be saved undoes the switch, and a restore whose record can't be saved says
// so, since the file still names the location until the next call saves it.
TEST_F(Bridge, ASaveThatFailsAfterTheSwitchIsSaid) {
  const RawValue userEnable = readRaw(L"ProxyEnable"), userServer = readRaw(L"ProxyServer");
  struct Case {
    const char* name;
    bool connectedBefore;  // to Paris, saved
    int savesToPass;
    bool disconnect;  // else a connect to Berlin
    std::string answer;
  } cases[] = {
      {"the label of a first switch-on", false, 1, false, connectNotSaved},
      // The switch saves the address it is about to set before its writes, so the label's save is the second.
      {"the label of a switch while connected", true, 1, false, connectNotSaved},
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
    EXPECT_TRUE(sameValue(readRaw(L"ProxyEnable"), userEnable)) << "the user's own setting is back";
    EXPECT_TRUE(sameValue(readRaw(L"ProxyServer"), userServer));
    EXPECT_NE(appData.storedConfig(), config);
    // Once the file can be written, the next call puts the record right.
    EXPECT_EQ(goState()["connected"], "");
    EXPECT_EQ(appData.storedConfig(), config);
    EXPECT_EQ(settingsCopy(appData.settingsFile()), encodeConfig(config));
  }
}

// A file another program held through the start's retries is read again at
// the next call; meanwhile a connect or disconnect does nothing and says why.
TEST_F(Bridge, ASettingsFileHeldAtTheStartIsReadAgainAtTheNextCall) {
  ASSERT_EQ(goConnect("10.0.0.5", 81, berlin), "");
  const Config saved = config;
  setSettingsCopy(appData.settingsFile(), std::nullopt);  // as an earlier version left it
  HANDLE held = CreateFileW(toWide(appData.settingsFile()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  config = Config{};  // the next start
  loadConfig();
  const RawValue enable = readRaw(L"ProxyEnable"), server = readRaw(L"ProxyServer");
  EXPECT_EQ(goConnect("10.0.0.6", 82, "France \u00b7 Paris"), settingsInUse);
  EXPECT_EQ(goDisconnect(), settingsInUse);
  EXPECT_TRUE(sameValue(readRaw(L"ProxyEnable"), enable));
  EXPECT_TRUE(sameValue(readRaw(L"ProxyServer"), server));
  CloseHandle(held);

  EXPECT_EQ(goState()["connected"], berlin);
  EXPECT_EQ(config, saved);
  EXPECT_EQ(goDisconnect(), "");
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

TEST_F(Bridge, ThePagesCallsGoThroughTheBindProtocol) {
  Bindings bindings("the page's secret");
  bindings.add("goState", makeBinding(goState));
  bindings.add("goConnect", makeBinding(goConnect));
  bindings.add("goDisconnect", makeBinding(goDisconnect));
  auto call = [&](Json message) {
    message["secret"] = "the page's secret";
    return Json::parse(bindings.dispatch(message.dump()), nullptr, false);
  };

  Snapshot before = Snapshot::take(appData);
  Json refused = call({{"id", 1}, {"name", "goConnect"}, {"args", {"10.0.0.5", "81", berlin}}});
  EXPECT_EQ(refused.value("id", Json()), 1);
  EXPECT_TRUE(refused.contains("error") && !refused.contains("result")) << refused.dump();
  expectUnchanged(before, appData);

  // null is the zero port, which goConnect itself turns away.
  EXPECT_EQ(call({{"id", 2}, {"name", "goConnect"}, {"args", {"10.0.0.5", nullptr, berlin}}}),
            (Json{{"id", 2}, {"result", selectLocation}}));
  expectUnchanged(before, appData);

  EXPECT_EQ(call({{"id", 3}, {"name", "goState"}, {"args", Json::array()}}),
            (Json{{"id", 3}, {"result", {{"install_id", config.InstallID}, {"connected", ""}}}}));

  EXPECT_EQ(call({{"id", 4}, {"name", "goConnect"}, {"args", {"10.0.0.5", 81, berlin}}}),
            (Json{{"id", 4}, {"result", ""}}));
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
  EXPECT_EQ(call({{"id", 5}, {"name", "goState"}, {"args", Json::array()}})["result"]["connected"], berlin);

  EXPECT_EQ(call({{"id", 6}, {"name", "goDisconnect"}, {"args", Json::array()}}), (Json{{"id", 6}, {"result", ""}}));
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(config.Connected, "");
}

}  // namespace
