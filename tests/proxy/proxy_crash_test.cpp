// Kills a process that connects and disconnects in a loop, at random moments
// and just before each of its system calls in turn, and checks
// after every kill that the user's own proxy values are not lost: either they
// are in force, or the settings file holds them for a disconnect to put back.
#include <gtest/gtest.h>

#include <windows.h>

#include <random>
#include <string>

#include "host/bridge.h"
#include "settings/settings.h"
#include "tests/support/process_start.h"
#include "tests/support/win32_fixtures.h"
#include "win32/utf16.h"

namespace {

struct UserValues {
  DWORD enable;
  std::wstring server, bypassList;
};

const UserValues userValues[] = {
    {0, L"corp:3128", L"*.corp.example"},
    {1, L"10.9.9.9:8080", L"<local>;intranet"},
};

std::wstring switcherPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"proxy_switcher.exe";
}

// Spins rather than sleeps, so that a kill can land anywhere within a millisecond.
void spinFor(double microseconds) {
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  do QueryPerformanceCounter(&now);
  while (double(now.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart < microseconds);
}

class ProxyCrash : public testing::Test {
 protected:
  ProxyCrash() : readyName_(L"fenro-switcher-ready-" + std::to_wstring(GetCurrentProcessId())) {
    ready_ = CreateEventW(nullptr, TRUE, FALSE, readyName_.c_str());
  }
  ~ProxyCrash() override { CloseHandle(ready_); }

  // Puts the user's own values in place with no settings file, starts the
  // switcher on them and waits until it is about to connect for the first time.
  void start(const UserValues& user, const std::wstring& stopBeforeCall = L"") {
    setDwordValue(L"ProxyEnable", user.enable);
    setTextValue(L"ProxyServer", user.server);
    setTextValue(L"ProxyOverride", user.bypassList);
    DeleteFileW(toWide(appData.settingsFile()).c_str());
    setSettingsCopy(appData.settingsFile(), std::nullopt);
    ResetEvent(ready_);

    std::wstring command =
        L"\"" + switcherPath() + L"\" \"" + testUser.path() + L"\" " + readyName_ + L" " + stopBeforeCall;
    STARTUPINFOW startup{sizeof startup};
    ASSERT_TRUE(startRetryingWine([&] {
      return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_);
    })) << GetLastError();
    HANDLE either[] = {ready_, process_.hProcess};
    ASSERT_EQ(WaitForMultipleObjects(2, either, FALSE, 60000), WAIT_OBJECT_0) << "the switcher didn't start";
  }

  // Waits for the switcher to end, killed now or when it ends itself, and
  // gives its exit status.
  DWORD ended(bool kill) {
    if (kill) TerminateProcess(process_.hProcess, 1);
    DWORD ended = WaitForSingleObject(process_.hProcess, 60000);
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
    EXPECT_EQ(ended, WAIT_OBJECT_0);
    return ended == WAIT_OBJECT_0 ? status : 0;
  }
  void end(bool kill) {
    DWORD status = ended(kill);
    if (!kill) ASSERT_EQ(status, 3u) << "the switcher didn't end itself where it was told";
  }

  // How many system calls one connect and one disconnect make, as the switcher counts them.
  int callsInOneCycle(const UserValues& user) {
    start(user, L"count");
    return int(ended(false));
  }

  // After a kill: the user's values are in force or recorded, and the next
  // start says Connected exactly when the proxy is ours and gets them back,
  // by a disconnect and then by a connect and a disconnect as the user would.
  void expectRecoverable(const UserValues& user) {
    Config onDisk;
    ASSERT_TRUE(decodeConfig(readFileBytes(appData.settingsFile()), onDisk)) << "the settings file is damaged";
    bool inForce = dwordValue(L"ProxyEnable") == user.enable && textValue(L"ProxyServer") == user.server;
    bool recorded = onDisk.HasPrev && onDisk.PrevEnable == user.enable && onDisk.PrevServer == toUtf8(user.server);
    EXPECT_TRUE(inForce || recorded) << "ProxyEnable " << dwordValue(L"ProxyEnable").value_or(99)
                                     << ", ProxyServer " << toUtf8(textValue(L"ProxyServer").value_or(L"none"))
                                     << ", has_prev " << onDisk.HasPrev;
    EXPECT_TRUE(!onDisk.HasPrev || recorded) << "the record holds values that are not the user's";
    // The user's own bypass entries stay first, whatever was written after them.
    EXPECT_EQ(textValue(L"ProxyOverride").value_or(L"").rfind(user.bypassList, 0), 0u);

    Settings settings;
    settings.load();
    // The locations these tests name answer as if there.
    Bridge bridge(settings, [](const std::string&, uint16_t, std::chrono::milliseconds) { return LocationAnswer::Forwards; });
    // Connected exactly when the proxy is ours.
    const bool ours = dwordValue(L"ProxyEnable") == 1u && textValue(L"ProxyServer").value_or(L"").starts_with(L"10.0.0.5:");
    EXPECT_EQ(bridge.state()["connected"] != "", ours);
    EXPECT_EQ(bridge.disconnect(), "");
    EXPECT_EQ(dwordValue(L"ProxyEnable"), user.enable);
    EXPECT_EQ(textValue(L"ProxyServer"), user.server);
    EXPECT_EQ(bridge.connect("10.0.0.7", 83, "France \u00b7 Paris"), "");
    EXPECT_EQ(bridge.disconnect(), "");
    EXPECT_EQ(dwordValue(L"ProxyEnable"), user.enable);
    EXPECT_EQ(textValue(L"ProxyServer"), user.server);
  }

  TestCurrentUser testUser;
  TempAppData appData;

 private:
  std::wstring readyName_;
  HANDLE ready_ = nullptr;
  PROCESS_INFORMATION process_{};
};

TEST_F(ProxyCrash, AKillJustBeforeAnyRegistryOrFileCallLosesNothing) {
  // A little more than one connect and one disconnect make.
  const int calls = callsInOneCycle(userValues[0]) + 4;
  ASSERT_GT(calls, 10) << "the switcher counted no calls";
  for (int call = 0; call < calls; ++call) {
    for (const UserValues& user : userValues) {
      SCOPED_TRACE("ended before call " + std::to_string(call) + ", user's ProxyEnable " + std::to_string(user.enable));
      ASSERT_NO_FATAL_FAILURE(start(user, std::to_wstring(call)));
      ASSERT_NO_FATAL_FAILURE(end(false));
      ASSERT_NO_FATAL_FAILURE(expectRecoverable(user));
    }
  }
}

TEST_F(ProxyCrash, AKillAtARandomMomentLosesNothing) {
  std::mt19937 random(std::random_device{}());
  // A span of several connect and disconnect cycles.
  std::uniform_real_distribution<double> delay(0, 20000);
  for (int round = 0; round < 40; ++round) {
    const UserValues& user = userValues[round % 2];
    double microseconds = delay(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(int(microseconds)) + " us");
    ASSERT_NO_FATAL_FAILURE(start(user));
    spinFor(microseconds);
    ASSERT_NO_FATAL_FAILURE(end(true));
    ASSERT_NO_FATAL_FAILURE(expectRecoverable(user));
  }
}

}  // namespace
