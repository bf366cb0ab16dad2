#include <gtest/gtest.h>

#include <windows.h>

#include <random>

#include "settings/config.h"
#include "tests/settings/saver_record.h"
#include "tests/support/child_process.h"
#include "tests/support/win32_fixtures.h"

namespace {

TEST(SettingsCrash, AKilledSaveLeavesACompleteFileAndACopyNoOlder) {
  TempAppData appData;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 60);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    NamedEvent saved;
    ChildProcess saver(L"\"" + besideThisProgram(L"settings_saver.exe") + L"\" " + saved.name());
    // Kill at a random moment after a labelled save has reached the disk.
    ASSERT_TRUE(saver.waitFor(saved)) << "the saver ended or hung before its first labelled save";
    Sleep(delay(random));
    saver.kill();

    Config onDisk;
    ASSERT_TRUE(decodeConfig(readFileBytes(appData.settingsFile()), onDisk));
    EXPECT_EQ(onDisk.InstallID.size(), 28u);
    EXPECT_EQ(onDisk.Connected, saverLabel(onDisk.PrevEnable))
        << onDisk.Connected.size() << " characters after round " << onDisk.PrevEnable;
    // The copy in the registry is written first: it holds the file's record
    // or the one after it, never an earlier one.
    Config copied;
    ASSERT_TRUE(decodeConfig(settingsCopy(appData.settingsFile()).value_or(""), copied));
    EXPECT_EQ(copied.Connected, saverLabel(copied.PrevEnable));
    EXPECT_GE(copied.PrevEnable, onDisk.PrevEnable);
    EXPECT_LE(copied.PrevEnable, onDisk.PrevEnable + 1);
  }
  setSettingsCopy(appData.settingsFile(), std::nullopt);
}

}  // namespace
