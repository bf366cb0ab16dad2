#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "proxy/proxy.h"
#include "settings/settings.h"
#include "tests/support/win32_fixtures.h"

namespace {

constexpr wchar_t bypass[] = L"localhost;127.0.0.1;<local>";

class ProxySwitch : public testing::Test {
 protected:
  void SetUp() override {
    config = Config{};
    loadConfig();
    deleteValue(L"ProxyEnable");
    deleteValue(L"ProxyServer");
    deleteValue(L"ProxyOverride");
  }

  TestCurrentUser testUser;
  TempAppData appData;
};

TEST_F(ProxySwitch, SwitchOnSavesTheUserValuesAndRestorePutsThemBack) {
  setDwordValue(L"ProxyEnable", 0);
  setTextValue(L"ProxyServer", L"10.0.0.9:80");

  ASSERT_FALSE(setSystemProxy("10.0.0.5:81"));
  EXPECT_EQ(config.PrevEnable, 0u);
  EXPECT_EQ(config.PrevServer, "10.0.0.9:80");
  EXPECT_TRUE(config.HasPrev);
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
  EXPECT_EQ(textValue(L"ProxyOverride"), bypass);

  config.Connected = "Germany \u00b7 Berlin";
  ASSERT_FALSE(clearSystemProxy());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.9:80");
  EXPECT_EQ(textValue(L"ProxyOverride"), bypass);
  EXPECT_FALSE(config.HasPrev);
  EXPECT_EQ(config.Connected, "");
  EXPECT_EQ(appData.storedConfig(), config);
}

TEST_F(ProxySwitch, ASecondSwitchOnDoesNotReadTheRegistryAgain) {
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", L"corp:3128");
  ASSERT_FALSE(setSystemProxy("10.0.0.5:81"));
  ASSERT_FALSE(setSystemProxy("10.0.0.6:82"));
  EXPECT_EQ(config.PrevEnable, 1u);
  EXPECT_EQ(config.PrevServer, "corp:3128");
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.6:82");

  ASSERT_FALSE(clearSystemProxy());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

TEST_F(ProxySwitch, WithoutAUserServerTheRestoreLeavesTheLocationAddress) {
  ASSERT_FALSE(setSystemProxy("10.0.0.5:81"));
  EXPECT_EQ(config.PrevServer, "");
  ASSERT_FALSE(clearSystemProxy());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
}

TEST_F(ProxySwitch, ALaterSwitchOnReadsAgainAndKeepsAnEarlierServer) {
  setDwordValue(L"ProxyEnable", 0);
  setTextValue(L"ProxyServer", L"10.0.0.9:80");
  ASSERT_FALSE(setSystemProxy("10.0.0.5:81"));
  ASSERT_FALSE(clearSystemProxy());

  setDwordValue(L"ProxyEnable", 1);
  deleteValue(L"ProxyServer");
  ASSERT_FALSE(setSystemProxy("10.0.0.6:82"));
  EXPECT_EQ(config.PrevEnable, 1u);
  EXPECT_EQ(config.PrevServer, "10.0.0.9:80");
  ASSERT_FALSE(clearSystemProxy());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.9:80");
}

TEST_F(ProxySwitch, ReadsTheUserValuesOnlyInTheirAcceptedForms) {
  auto raw = [](DWORD type, std::vector<BYTE> data) { return RawValue{true, type, std::move(data)}; };
  auto wide = [](const std::wstring& text, bool withNul = true) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(bytes, bytes + (text.size() + (withNul ? 1 : 0)) * sizeof(wchar_t));
  };
  struct Case {
    const char* name;
    RawValue enable, server;
    uint32_t prevEnable;
    std::string prevServer;
  } cases[] = {
      {"DWORD and SZ", raw(REG_DWORD, {1, 0, 0, 0}), raw(REG_SZ, wide(L"a:1")), 1, "a:1"},
      {"QWORD takes its low half", raw(REG_QWORD, {2, 0, 0, 0, 1, 0, 0, 0}), raw(REG_SZ, wide(L"")), 2, ""},
      {"EXPAND_SZ not expanded", raw(REG_DWORD, {0, 0, 0, 0}), raw(REG_EXPAND_SZ, wide(L"%PROXY%:8080")), 0,
       "%PROXY%:8080"},
      {"SZ stored without its NUL", raw(REG_DWORD, {0, 0, 0, 0}), raw(REG_SZ, wide(L"b:2", false)), 0, "b:2"},
      {"enable as text, server as number keep the old values", raw(REG_SZ, wide(L"1")), raw(REG_DWORD, {1, 0, 0, 0}),
       7, "old:7"},
      {"DWORD of the wrong length", raw(REG_DWORD, {1, 0}), RawValue{}, 7, "old:7"},
      {"QWORD of the wrong length", raw(REG_QWORD, {1, 0, 0, 0}), RawValue{}, 7, "old:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.HasPrev = false;
    config.PrevEnable = 7;
    config.PrevServer = "old:7";
    writeRaw(L"ProxyEnable", c.enable);
    writeRaw(L"ProxyServer", c.server);
    ASSERT_FALSE(setSystemProxy("10.0.0.5:81"));
    EXPECT_EQ(config.PrevEnable, c.prevEnable);
    EXPECT_EQ(config.PrevServer, c.prevServer);
    EXPECT_TRUE(config.HasPrev);
  }
}

TEST_F(ProxySwitch, AQwordEnableIsWrittenBackAsADword) {
  writeRaw(L"ProxyEnable", RawValue{true, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}});
  ASSERT_FALSE(setSystemProxy("10.0.0.5:81"));
  EXPECT_EQ(config.PrevEnable, 1u);
  ASSERT_FALSE(clearSystemProxy());
  RawValue written = readRaw(L"ProxyEnable");
  EXPECT_EQ(written.type, DWORD(REG_DWORD));
  EXPECT_EQ(written.data, (std::vector<BYTE>{1, 0, 0, 0}));
}

TEST_F(ProxySwitch, ARestoreWithNothingSwitchedOnTurnsTheProxyOff) {
  setDwordValue(L"ProxyEnable", 1);
  ASSERT_FALSE(clearSystemProxy());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_FALSE(readRaw(L"ProxyServer").present);
}

TEST_F(ProxySwitch, AKeyThatCannotBeOpenedIsReportedAndChangesNothing) {
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", L"10.0.0.5:81");
  config.HasPrev = true;
  config.PrevServer = "10.0.0.9:80";
  config.Connected = "Germany \u00b7 Berlin";
  saveConfig();
  const Config before = config;
  const std::string fileBefore = readFileBytes(appData.settingsFile());

  WinError restore, switchOn;
  {
    HiddenCurrentUser hidden;
    restore = clearSystemProxy();
    switchOn = setSystemProxy("10.0.0.6:82");
  }
  for (WinError error : {restore, switchOn}) {
    EXPECT_EQ(error.code, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(errorText(error), errorText(WinError{ERROR_FILE_NOT_FOUND}));
  }
  EXPECT_EQ(config, before);
  EXPECT_EQ(readFileBytes(appData.settingsFile()), fileBefore);
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
}

TEST_F(ProxySwitch, ARestartWhileConnectedRestoresTheUserValues) {
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", L"corp:3128");
  ASSERT_FALSE(setSystemProxy("10.0.0.5:81"));
  config.Connected = "Japan \u00b7 Tokyo";
  saveConfig();

  config = Config{};  // the next run
  loadConfig();
  EXPECT_TRUE(config.HasPrev);
  EXPECT_EQ(config.Connected, "Japan \u00b7 Tokyo");
  ASSERT_FALSE(clearSystemProxy());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(appData.storedConfig().Connected, "");
}

TEST(ErrorText, IsTheSystemMessageWithoutLineBreaks) {
  std::string text = errorText(WinError{ERROR_ACCESS_DENIED});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("winapi error"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_NE(text.find("ccess"), std::string::npos) << text;
}

TEST(ErrorText, ACodeWithoutAMessageIsNamedByNumber) {
  EXPECT_EQ(errorText(WinError{0x20001234}), "winapi error #536875572");
}

}  // namespace
