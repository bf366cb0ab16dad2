#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <regex>

#include "settings/settings.h"
#include "tests/support/win32_fixtures.h"
#include "win32/utf16.h"

namespace {

bool isInstallID(const std::string& id) { return std::regex_match(id, std::regex("win-[0-9a-f]{24}")); }

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override { config = Config{}; }

  void prepare(const std::string& bytes) {
    CreateDirectoryW(toWide(appData.folder() + "\\FenroVPN").c_str(), nullptr);
    writeFileBytes(appData.settingsFile(), bytes);
  }

  TempAppData appData;
};

TEST_F(SettingsFile, FirstStartCreatesTheFolderAndAFreshRecord) {
  loadConfig();

  EXPECT_EQ(configPath(), appData.settingsFile());
  ASSERT_TRUE(isInstallID(config.InstallID)) << config.InstallID;
  EXPECT_EQ(readFileBytes(appData.settingsFile()),
            "{\n  \"install_id\": \"" + config.InstallID +
                "\",\n  \"prev_enable\": 0,\n  \"prev_server\": \"\",\n  \"has_prev\": false,\n  \"connected\": \"\"\n}");
  EXPECT_FALSE(fileExists(appData.settingsFile() + ".tmp"));
}

TEST_F(SettingsFile, MissingParentFoldersAreCreated) {
  std::string nested = appData.folder() + "\\Roaming\\deeper";
  SetEnvironmentVariableW(L"APPDATA", toWide(nested).c_str());
  loadConfig();
  EXPECT_TRUE(fileExists(nested + "\\FenroVPN\\config.json"));
}

TEST_F(SettingsFile, AStoredIdentifierIsKeptAndTheFileNotRewritten) {
  struct Case {
    const char* name;
    std::string bytes;
    Config expected;
  } cases[] = {
      {"only install_id", R"({"install_id":"win-00112233445566778899aabb"})", {"win-00112233445566778899aabb"}},
      {"name in other case", R"({"INSTALL_ID":"win-00112233445566778899aabb","Connected":"X"})",
       {"win-00112233445566778899aabb", 0, "", false, "X"}},
      {"negative prev_enable skipped, rest read",
       R"({"install_id":"win-1","prev_enable":-3,"prev_server":"10.0.0.9:80","has_prev":true})",
       {"win-1", 0, "10.0.0.9:80", true, ""}},
      {"prev_enable too large skipped", R"({"install_id":"win-1","prev_enable":4294967296,"connected":"A \u0026 B"})",
       {"win-1", 0, "", false, "A & B"}},
      {"prev_enable at its largest", R"({"install_id":"win-1","prev_enable":4294967295})", {"win-1", 4294967295u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config = Config{};
    prepare(c.bytes);
    loadConfig();
    EXPECT_EQ(config, c.expected);
    EXPECT_EQ(readFileBytes(appData.settingsFile()), c.bytes);
  }
}

TEST_F(SettingsFile, ADamagedFileIsKeptAsideAndReplacedByAFreshRecord) {
  const std::string damaged = R"({"install_id":"win-old","prev_enable":1,"prev_server":"corp:8080","has_prev":tru)";
  prepare(damaged);
  writeFileBytes(appData.settingsFile() + ".damaged", "an older damaged file");

  loadConfig();

  EXPECT_TRUE(isInstallID(config.InstallID));
  EXPECT_EQ(readFileBytes(appData.settingsFile() + ".damaged"), damaged);
  Config onDisk;
  ASSERT_TRUE(decodeConfig(readFileBytes(appData.settingsFile()), onDisk));
  EXPECT_EQ(onDisk, (Config{config.InstallID}));
}

TEST_F(SettingsFile, ReadingAloneWritesNothing) {
  const std::string stored = R"({"install_id":"win-1","prev_server":"corp:8080","has_prev":true})";
  const std::string damaged = R"({"install_id":"win-1","prev_ser)";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no folder, no file
    Config expected;
    bool fileAfter, damagedAfter;
  } cases[] = {
      {"no settings folder", std::nullopt, {}, false, false},
      {"a stored record", stored, {"win-1", 0, "corp:8080", true, ""}, true, false},
      {"a damaged file", damaged, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData caseAppData;
    config = Config{};
    if (c.bytes) {
      CreateDirectoryW(toWide(caseAppData.folder() + "\\FenroVPN").c_str(), nullptr);
      writeFileBytes(caseAppData.settingsFile(), *c.bytes);
    }

    readConfig();

    EXPECT_EQ(configPath(), caseAppData.settingsFile());
    EXPECT_EQ(config, c.expected);
    EXPECT_EQ(fileExists(caseAppData.folder() + "\\FenroVPN"), c.bytes.has_value());
    EXPECT_EQ(fileExists(caseAppData.settingsFile()), c.fileAfter);
    if (c.fileAfter) EXPECT_EQ(readFileBytes(caseAppData.settingsFile()), *c.bytes);
    EXPECT_EQ(fileExists(caseAppData.settingsFile() + ".damaged"), c.damagedAfter);
    if (c.damagedAfter) EXPECT_EQ(readFileBytes(caseAppData.settingsFile() + ".damaged"), *c.bytes);
  }
}

TEST_F(SettingsFile, ALabelWithAnAmpersandRoundTrips) {
  loadConfig();
  config.Connected = "Trinidad & Tobago \u00b7 Port of Spain";
  saveConfig();
  EXPECT_NE(readFileBytes(appData.settingsFile()).find(R"("connected": "Trinidad \u0026 Tobago )"), std::string::npos);

  Config saved = config;
  config = Config{};
  loadConfig();
  EXPECT_EQ(config, saved);
}

TEST_F(SettingsFile, WithoutAppDataTheFolderGoesInTheWorkingDirectory) {
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L""}) {
    SCOPED_TRACE(value ? "APPDATA empty" : "APPDATA unset");
    std::string work = appData.folder() + (value ? "\\empty" : "\\unset");
    CreateDirectoryW(toWide(work).c_str(), nullptr);
    SetCurrentDirectoryW(toWide(work).c_str());
    SetEnvironmentVariableW(L"APPDATA", value);
    config = Config{};

    loadConfig();

    EXPECT_EQ(configPath(), "FenroVPN\\config.json");
    EXPECT_TRUE(fileExists(work + "\\FenroVPN\\config.json"));
  }
  SetCurrentDirectoryW(previous);
}

TEST_F(SettingsFile, TwoFirstStartsMakeDifferentIdentifiers) {
  loadConfig();
  std::string first = config.InstallID;
  DeleteFileW(toWide(appData.settingsFile()).c_str());
  config = Config{};
  loadConfig();
  EXPECT_TRUE(isInstallID(first));
  EXPECT_TRUE(isInstallID(config.InstallID));
  EXPECT_NE(first, config.InstallID);
}

TEST_F(SettingsFile, AFailedSaveKeepsTheRecordInMemory) {
  loadConfig();
  Config before = config;
  // A folder where the file should be makes every save fail.
  DeleteFileW(toWide(appData.settingsFile()).c_str());
  CreateDirectoryW(toWide(appData.settingsFile()).c_str(), nullptr);
  config.Connected = "Japan \u00b7 Tokyo";
  saveConfig();
  EXPECT_EQ(config.InstallID, before.InstallID);
  EXPECT_EQ(config.Connected, "Japan \u00b7 Tokyo");
  EXPECT_FALSE(fileExists(appData.settingsFile() + ".tmp"));
}

}  // namespace
