#include <gtest/gtest.h>

#include <windows.h>

#include <random>

#include "settings/config.h"
#include "tests/support/win32_fixtures.h"
#include "win32/utf16.h"

namespace {

std::wstring saverPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"settings_saver.exe";
}

// A record as one save wrote it: a label of a single repeated letter.
bool isCompleteRecord(const Config& config) {
  return config.InstallID.size() == 28 && !config.Connected.empty() &&
         config.Connected.find_first_not_of(config.Connected[0]) == std::string::npos;
}

TEST(SettingsCrash, AKilledSaveLeavesACompleteFile) {
  TempAppData appData;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 60);
  int rounds = 0, withSaves = 0;
  for (; rounds < 25; ++rounds) {
    std::wstring command = L"\"" + saverPath() + L"\"";
    STARTUPINFOW startup{sizeof startup};
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    // Wait for the first save before killing at a random moment after it.
    for (int i = 0; i < 500 && !fileExists(appData.settingsFile()); ++i) Sleep(10);
    Sleep(delay(random));
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    SCOPED_TRACE("round " + std::to_string(rounds));
    Config onDisk;
    ASSERT_TRUE(decodeConfig(readFileBytes(appData.settingsFile()), onDisk));
    if (onDisk.Connected.empty()) continue;  // killed before its first labelled save
    ++withSaves;
    EXPECT_TRUE(isCompleteRecord(onDisk)) << onDisk.Connected.size();
  }
  EXPECT_GT(withSaves, 0);
}

}  // namespace
