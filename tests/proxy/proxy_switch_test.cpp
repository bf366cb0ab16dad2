#include <gtest/gtest.h>

#include <windows.h>

#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <optional>
#include <string_view>

#include "proxy/proxy.h"
#include "settings/settings.h"
#include "tests/support/system_call_override.h"
#include "tests/support/win32_fixtures.h"
#include "win32/utf16.h"

namespace {

// The entries a switch-on adds, in the order it adds them. A user without a list of their own gets
// exactly this text.
constexpr wchar_t bypass[] = L"localhost;127.0.0.1;<local>";

// The registry values a stand-in refuses to write; all others are written.
std::vector<std::wstring_view> refusedValues;

// Compares the text of the name, not its pointer, and with case, so a test has to spell a value as
// the switch does. A null name can't be asked about, since a view is built from it.
bool refused(const wchar_t* name) {
  return std::find(refusedValues.begin(), refusedValues.end(), name) != refusedValues.end();
}

// The accepted writes go straight to the registry function rather than through the system-call
// table, whose entry is this very function while the override lasts.
LSTATUS WINAPI setValueRefusing(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (refused(name)) return ERROR_ACCESS_DENIED;
  return RegSetValueExW(key, name, reserved, type, data, size);
}

// A value the user didn't have is put back by deleting it, so a value that refuses writing has to
// refuse deletion as well.
LSTATUS WINAPI deleteValueRefusing(HKEY key, const wchar_t* name) {
  if (refused(name)) return ERROR_ACCESS_DENIED;
  return RegDeleteValueW(key, name);
}

// WinINet writes a connection's options to ProxyEnable and ProxyServer too,
// so a registry that refuses either makes the whole write fail.
BOOL WINAPI setInternetOptionRefusing(void* internet, DWORD option, void* buffer, DWORD length) {
  // Only the write of a connection's options is refused; another option, such as a notice that
  // settings changed, still goes through.
  if (option == INTERNET_OPTION_PER_CONNECTION_OPTION && (refused(L"ProxyEnable") || refused(L"ProxyServer"))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A newly made SystemCalls holds the default entries. The live table would lead back to this
  // function for as long as it is overridden.
  return SystemCalls().setInternetOption(internet, option, buffer, length);
}

// While it lives, writes of the named values fail with access denied.
class RefuseWriting {
 public:
  // The overrides below are members, so they are in place before this body fills the list; until
  // then they refuse nothing. The names are views and have to point to text that outlives the
  // object, as literals do. Only one object may live at a time, because a second would replace the
  // first one's list and empty it for both.
  explicit RefuseWriting(std::vector<std::wstring_view> names) { refusedValues = std::move(names); }
  ~RefuseWriting() { refusedValues.clear(); }

 private:
  OverrideSystemCall<decltype(SystemCalls::setValue)> set_{&SystemCalls::setValue, setValueRefusing};
  OverrideSystemCall<decltype(SystemCalls::deleteValue)> delete_{&SystemCalls::deleteValue, deleteValueRefusing};
  OverrideSystemCall<decltype(SystemCalls::setInternetOption)> options_{&SystemCalls::setInternetOption,
                                                                         setInternetOptionRefusing};
};

// The dot lies outside ASCII, so the name also shows that such text survives the record and its
// file.
const std::string berlin = "Germany \u00b7 Berlin";

class ProxySwitch : public testing::Test {
 protected:
  // Each test starts from three absent values, so one that needs a user setting has to write it,
  // and one that writes nothing tests a user who has none.
  void SetUp() override {
    settings.load();
    deleteValue(L"ProxyEnable");
    deleteValue(L"ProxyServer");
    deleteValue(L"ProxyOverride");
  }

  // The result is true when there is an error, which is why success is asserted with ASSERT_FALSE
  // here and for the restore.
  SwitchResult switchOn(const std::string& address) { return setSystemProxy(settings, address, berlin); }
  SwitchResult restore() { return clearSystemProxy(settings); }
  const Config& record() const { return settings.record(); }

  // No switch on record, with the given values left from an earlier one.
  void forget(uint32_t prevEnable = 0, const std::string& prevServer = "") {
    // The members after PrevServer keep their defaults, so HasPrev is unset and the next switch-on
    // has to read the registry again. The given values are then stale ones it must overwrite.
    settings.saveAfterChange(Config{record().InstallID, prevEnable, prevServer});
  }

  // Declared first, so the test's user and folder exist before Settings is built and are still
  // there when it is destroyed.
  TestCurrentUser testUser;
  TempAppData appData;
  Settings settings;
};

TEST_F(ProxySwitch, SwitchOnSavesTheUserValuesAndRestorePutsThemBack) {
  setDwordValue(L"ProxyEnable", 0);
  setTextValue(L"ProxyServer", L"10.0.0.9:80");

  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  EXPECT_EQ(record().PrevEnable, 0u);
  EXPECT_EQ(record().PrevServer, "10.0.0.9:80");
  // A saved ProxyEnable of 0 looks the same as a member that was left alone; HasPrev is what tells
  // that something was saved.
  EXPECT_TRUE(record().HasPrev);
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
  EXPECT_EQ(textValue(L"ProxyOverride"), bypass);

  EXPECT_EQ(record().Connected, berlin);
  EXPECT_EQ(record().State, Life::On);
  ASSERT_FALSE(restore());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.9:80");
  // The user had no bypass list, and has none again.
  EXPECT_FALSE(readRaw(L"ProxyOverride").present);
  EXPECT_FALSE(record().HasPrev);
  EXPECT_EQ(record().Connected, "");
  EXPECT_EQ(record().State, Life::Nothing);
  // Compares the file with memory, so a restore that cleared only the record in memory would fail
  // here.
  EXPECT_EQ(appData.storedConfig(), record());
}

TEST_F(ProxySwitch, ASecondSwitchOnDoesNotReadTheRegistryAgain) {
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", L"corp:3128");
  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  ASSERT_FALSE(switchOn("10.0.0.6:82"));
  EXPECT_EQ(record().PrevEnable, 1u);
  EXPECT_EQ(record().PrevServer, "corp:3128");
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.6:82");

  ASSERT_FALSE(restore());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

TEST_F(ProxySwitch, WithoutAUserServerTheRestoreRemovesTheLocationAddress) {
  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  EXPECT_EQ(record().PrevServer, "");
  ASSERT_FALSE(restore());
  // ProxyEnable was absent before the switch-on, so it is deleted again rather than written as 0.
  EXPECT_FALSE(readRaw(L"ProxyEnable").present);
  EXPECT_FALSE(readRaw(L"ProxyServer").present);
}

TEST_F(ProxySwitch, ALaterSwitchOnReadsAgainAndForgetsAnEarlierServer) {
  setDwordValue(L"ProxyEnable", 0);
  setTextValue(L"ProxyServer", L"10.0.0.9:80");
  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  ASSERT_FALSE(restore());

  setDwordValue(L"ProxyEnable", 1);
  deleteValue(L"ProxyServer");
  ASSERT_FALSE(switchOn("10.0.0.6:82"));
  EXPECT_EQ(record().PrevEnable, 1u);
  EXPECT_EQ(record().PrevServer, "");
  ASSERT_FALSE(restore());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_FALSE(readRaw(L"ProxyServer").present);
}

TEST_F(ProxySwitch, ReadsTheUserValuesOnlyInTheirAcceptedForms) {
  auto raw = [](DWORD type, std::vector<BYTE> data) { return RawValue{true, type, std::move(data)}; };
  // The size counts the terminator only when asked: L"a:1" gives four characters, 8 bytes, and
  // L"b:2" without its NUL gives 6. The reader therefore can't rely on finding a terminator in the
  // data.
  auto wide = [](const std::wstring& text, bool withNul = true) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(bytes, bytes + (text.size() + (withNul ? 1 : 0)) * sizeof(wchar_t));
  };
  // A value of an unsuitable type or length is read as 0 or as no server, and the switch-on still
  // succeeds. A number with eight bytes is cut to its low four, so the third row's neighbour above
  // it gives 2 although its high half is 1.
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
      {"enable as text, server as number read as none", raw(REG_SZ, wide(L"1")), raw(REG_DWORD, {1, 0, 0, 0}), 0, ""},
      {"DWORD of the wrong length", raw(REG_DWORD, {1, 0}), RawValue{}, 0, ""},
      {"QWORD of the wrong length", raw(REG_QWORD, {1, 0, 0, 0}), RawValue{}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds values that no case expects. A case that wants 0 and an empty server passes only if
    // the switch-on really replaced 7 and "old:7". It also drops the previous case's record,
    // without which the registry wouldn't be read again.
    forget(7, "old:7");
    writeRaw(L"ProxyEnable", c.enable);
    writeRaw(L"ProxyServer", c.server);
    ASSERT_FALSE(switchOn("10.0.0.5:81"));
    EXPECT_EQ(record().PrevEnable, c.prevEnable);
    EXPECT_EQ(record().PrevServer, c.prevServer);
    EXPECT_TRUE(record().HasPrev);
  }
}

TEST_F(ProxySwitch, AQwordEnableIsWrittenBackAsItWas) {
  writeRaw(L"ProxyEnable", RawValue{true, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}});
  setTextValue(L"ProxyServer", L"10.0.0.9:80");
  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  // PrevEnable is a plain 32-bit number and couldn't bring back the eight-byte value by itself, so
  // the type and data have to be kept beside it.
  EXPECT_EQ(record().PrevEnable, 1u);
  ASSERT_FALSE(restore());
  RawValue written = readRaw(L"ProxyEnable");
  EXPECT_EQ(written.type, DWORD(REG_QWORD));
  EXPECT_EQ(written.data, (std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ProxySwitch, ARestoreWithNothingSwitchedOnChangesNothing) {
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", L"corp:3128");
  // The restore goes by the record and not by the registry: a proxy that is on without a switch on
  // record is the user's own.
  ASSERT_FALSE(restore());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

LSTATUS WINAPI openKeyDenyingInternetSettings(HKEY root, const wchar_t* path, DWORD options, REGSAM access, HKEY* key) {
  if (path && std::wstring_view(path) == internetSettingsKey) return ERROR_ACCESS_DENIED;
  return RegOpenKeyExW(root, path, options, access, key);
}

TEST_F(ProxySwitch, AKeyThatCannotBeOpenedIsReportedAndChangesNothing) {
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", L"10.0.0.5:81");
  Config connected{record().InstallID, 0, "10.0.0.9:80", true, berlin, {}, {}, "10.0.0.5:81", Life::On};
  settings.saveAfterChange(connected);
  const Config before = record();
  const std::string fileBefore = readFileBytes(appData.settingsFile());

  WinError restoring, switching;
  {
    OverrideSystemCall denied(&SystemCalls::openKey, openKeyDenyingInternetSettings);
    restoring = restore().error;
    switching = switchOn("10.0.0.6:82").error;
  }
  for (WinError error : {restoring, switching}) {
    EXPECT_EQ(error.code, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(errorText(error), errorText(WinError{ERROR_ACCESS_DENIED}));
  }
  EXPECT_EQ(record(), before);
  EXPECT_EQ(readFileBytes(appData.settingsFile()), fileBefore);
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81");
}

// Someone deleted the whole Internet Settings key while connected: nothing of
// ours is left in it, so the restore has nothing to put back and is done; a
// switch-on has nowhere to write and says so.
TEST_F(ProxySwitch, AKeyDeletedWhileConnectedLeavesNothingToPutBack) {
  setDwordValue(L"ProxyEnable", 0);
  setTextValue(L"ProxyServer", L"10.0.0.9:80");
  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, internetSettingsKey), ERROR_SUCCESS);
  EXPECT_FALSE(ourProxyInForce(record()));

  const SwitchResult result = restore();
  EXPECT_FALSE(result.error) << errorText(result.error);
  EXPECT_EQ(record().State, Life::Nothing);
  EXPECT_EQ(appData.storedConfig(), record());
  EXPECT_FALSE(readRaw(L"ProxyEnable").present);
  EXPECT_FALSE(readRaw(L"ProxyServer").present);

  EXPECT_EQ(switchOn("10.0.0.5:81").error.code, DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(record().State, Life::Nothing);
}

TEST_F(ProxySwitch, ARestartWhileConnectedRestoresTheUserValues) {
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", L"corp:3128");
  ASSERT_FALSE(setSystemProxy(settings, "10.0.0.5:81", "Japan \u00b7 Tokyo"));

  // A second Settings stands for the next run and knows only what the first one left in the file.
  // The user's values therefore have to be on disk while the proxy is on, not just at the
  // disconnect.
  Settings nextRun;
  nextRun.load();
  EXPECT_EQ(settleRecord(nextRun), Found::Connected);
  EXPECT_TRUE(nextRun.record().HasPrev);
  EXPECT_EQ(nextRun.record().Connected, "Japan \u00b7 Tokyo");
  ASSERT_FALSE(clearSystemProxy(nextRun));
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(appData.storedConfig().Connected, "");
}

// The record a connect left, changed while connected as users, other
// programs and older or newer versions of this one leave it; the next start
// decides from what is in force with what the record holds, and a disconnect
// then puts the user's own setting back, or leaves theirs.
TEST_F(ProxySwitch, ARecordLeftWhileConnectedIsSettledFromWhatIsInForce) {
  const std::string moved = appData.folder() + "\\moved";
  const std::string damaged = R"({"install_id":"win-old","has_prev":tru)";
  auto removeUserCopy = [] { RegDeleteKeyValueW(HKEY_CURRENT_USER, settingsCopyKey, userCopyName); };
  auto bothRecords = [&](const std::string& text) {
    writeFileBytes(appData.settingsFile(), text);
    setSettingsCopy(appData.settingsFile(), text);
  };
  // The file, its copy and the user's copy, all damaged.
  auto recordLost = [&] {
    bothRecords(damaged);
    const std::wstring text = toWide(damaged);
    RegSetKeyValueW(HKEY_CURRENT_USER, settingsCopyKey, userCopyName, REG_SZ, text.c_str(),
                    DWORD((text.size() + 1) * sizeof(wchar_t)));
  };
  // What an earlier version saved while connected: the five members alone.
  const std::string fiveMembers = [&] {
    Config older{record().InstallID, 0, "corp:3128", true, berlin};
    std::string text = encodeConfig(older);
    return text.substr(0, text.find(",\n  \"seq\"")) + "\n}";
  }();
  struct Case {
    const char* name;
    std::function<void(Config& connected)> change;
    Found found;                       // what the start makes of it
    std::string file;                  // where the next start's file is
    DWORD enableAfter;                 // after the disconnect
    std::wstring serverAfter;
  } cases[] = {
      {"the roaming folder moved", [&](Config&) { appData.moveTo(toWide(moved)); }, Found::Connected,
       moved + "\\FenroVPN\\config.json", 0, L"corp:3128"},
      // The user's copy is this user's switch only while its proxy is in force.
      {"the roaming folder moved, someone else's proxy since",
       [&](Config&) {
         appData.moveTo(toWide(moved));
         setTextValue(L"ProxyServer", L"their.proxy:8080");
       },
       Found::NothingDue, moved + "\\FenroVPN\\config.json", 1, L"their.proxy:8080"},
      {"the file and its copy gone",
       [&](Config&) {
         DeleteFileW(toWide(appData.settingsFile()).c_str());
         setSettingsCopy(appData.settingsFile(), std::nullopt);
       },
       Found::Connected, appData.settingsFile(), 0, L"corp:3128"},
      {"an older version's record", [&](Config&) { bothRecords(fiveMembers); }, Found::Connected, appData.settingsFile(),
       0, L"corp:3128"},
      {"a newer version's life in the file and its copy",
       [&](Config& connected) {
         std::string text = encodeConfig(connected);
         text.replace(text.find("\"state\": \"on\""), 13, "\"state\": \"paused\"");
         bothRecords(text);
       },
       Found::Connected, appData.settingsFile(), 0, L"corp:3128"},
      // Nothing says what the user's own was: the disconnect switches the proxy off.
      {"the record lost", [&](Config&) { recordLost(); }, Found::ValuesLost, appData.settingsFile(), 0,
       L"10.0.0.5:81"},
      {"the record lost, then the user's own proxy",
       [&](Config&) {
         recordLost();
         Settings lostRun;
         lostRun.load();
         EXPECT_EQ(settleRecord(lostRun), Found::ValuesLost);
         setTextValue(L"ProxyServer", L"mine:3128");
       },
       Found::NothingDue, appData.settingsFile(), 1, L"mine:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appData.moveTo(toWide(appData.folder()));
    settings.load();
    forget();
    setDwordValue(L"ProxyEnable", 0);
    setTextValue(L"ProxyServer", L"corp:3128");
    ASSERT_FALSE(switchOn("10.0.0.5:81"));
    Config connected = record();
    c.change(connected);

    Settings nextRun;
    nextRun.load();
    EXPECT_EQ(settleRecord(nextRun), c.found);
    EXPECT_EQ(nextRun.path(), c.file);
    if (c.found == Found::Connected) {
      EXPECT_EQ(nextRun.record().State, Life::On);
      EXPECT_EQ(nextRun.record().OurServer, "10.0.0.5:81");
      EXPECT_EQ(nextRun.record().Connected, berlin);
      EXPECT_TRUE(ourProxyInForce(nextRun.record()));
      // The address it now knows as ours is the only one: another is someone else's.
      setTextValue(L"ProxyServer", L"other.proxy:1");
      EXPECT_FALSE(ourProxyInForce(nextRun.record()));
      setTextValue(L"ProxyServer", L"10.0.0.5:81");
    }
    EXPECT_FALSE(clearSystemProxy(nextRun));
    EXPECT_EQ(dwordValue(L"ProxyEnable"), c.enableAfter);
    EXPECT_EQ(textValue(L"ProxyServer"), c.serverAfter);
    EXPECT_EQ(nextRun.record().State, Life::Nothing);
    Config onDisk;
    ASSERT_TRUE(decodeConfig(readFileBytes(c.file), onDisk));
    EXPECT_EQ(onDisk, nextRun.record());
    removeUserCopy();
  }
}

// With no record at all (the file and both copies gone while connected),
// the location's proxy in force is never kept as the user's own: a connect
// to it again keeps it as switched off, so the disconnect switches it off.
TEST_F(ProxySwitch, AConnectNeverKeepsTheAddressItSwitchesToAsTheUsersOwn) {
  struct Case {
    const char* name;
    std::wstring server;
  } cases[] = {
      {"the address itself", L"10.0.0.5:81"},
      {"in capitals, for each scheme", L"http=10.0.0.5:81;HTTPS=10.0.0.5:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    setDwordValue(L"ProxyEnable", 1);
    setTextValue(L"ProxyServer", c.server);
    ASSERT_FALSE(switchOn("10.0.0.5:81"));
    EXPECT_EQ(record().PrevEnable, 0u);
    ASSERT_FALSE(restore());
    EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  }
  // Another address in force is the user's own, on as it was.
  forget();
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", L"10.0.0.5:82");
  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  EXPECT_EQ(record().PrevEnable, 1u);
  ASSERT_FALSE(restore());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:82");
}

// The connect's one save says when the connection began; a start that finds
// it connected keeps it, and the disconnect forgets it.
TEST_F(ProxySwitch, TheRecordKeepsWhenTheConnectionBegan) {
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  const int64_t since = record().Since;
  EXPECT_GE(since, before);
  EXPECT_LE(since, before + 60000);
  EXPECT_EQ(appData.storedConfig().Since, since);

  Settings nextRun;
  nextRun.load();
  ASSERT_EQ(settleRecord(nextRun), Found::Connected);
  EXPECT_EQ(nextRun.record().Since, since);
  ASSERT_FALSE(clearSystemProxy(nextRun));
  EXPECT_EQ(nextRun.record().Since, 0);
  EXPECT_EQ(appData.storedConfig().Since, 0);
}

TEST_F(ProxySwitch, TheUsersBypassEntriesComeFirstAndOursFollowOnce) {
  struct Case {
    const char* name;
    RawValue user;
    std::wstring written;
  } cases[] = {
      {"no list", RawValue{}, bypass},
      {"an empty list", storedText(L""), bypass},
      {"only separators", storedText(L";;"), bypass},
      {"a list of the user's own", storedText(L"*.corp.example;10.*"), L"*.corp.example;10.*;localhost;127.0.0.1;<local>"},
      {"ours already there in another order", storedText(L"<local>;127.0.0.1;localhost"), L"<local>;127.0.0.1;localhost"},
      {"some of ours in another case", storedText(L"LocalHost;*.corp.example;<LOCAL>"),
       L"LocalHost;*.corp.example;<LOCAL>;127.0.0.1"},
      {"duplicates", storedText(L"a.example;A.Example;a.example;localhost;LOCALHOST"),
       L"a.example;localhost;127.0.0.1;<local>"},
      {"a trailing separator", storedText(L"*.corp.example;"), L"*.corp.example;localhost;127.0.0.1;<local>"},
      {"empty entries", storedText(L";a.example;;b.example;"), L"a.example;b.example;localhost;127.0.0.1;<local>"},
      {"expandable text taken as stored", storedText(L"%HOSTS%", REG_EXPAND_SZ), L"%HOSTS%;localhost;127.0.0.1;<local>"},
      {"not text", storedDword(1), bypass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(L"ProxyOverride", c.user);
    ASSERT_FALSE(switchOn("10.0.0.5:81"));
    EXPECT_EQ(textValue(L"ProxyOverride"), c.written);
    // A second switch-on finds the list complete and leaves it as it is.
    ASSERT_FALSE(switchOn("10.0.0.6:82"));
    EXPECT_EQ(textValue(L"ProxyOverride"), c.written);
    // The restore puts the user's own list back as it was.
    ASSERT_FALSE(restore());
    RawValue back = readRaw(L"ProxyOverride");
    EXPECT_EQ(back.present, c.user.present);
    if (c.user.present) {
      EXPECT_EQ(back.type, c.user.type);
      // Compared byte for byte: a list such as ";;" or one with repeats has to come back as the
      // user wrote it, not in the tidied form the switch-on made of it.
      EXPECT_EQ(back.data, c.user.data);
    }
  }
}

TEST_F(ProxySwitch, ARestoreNeverLeavesTheProxyOnAtTheLocation) {
  struct Case {
    const char* name;
    RawValue enable, server;
    bool serverRefused;  // the restore's write of ProxyServer fails
    DWORD enableAfter;
    RawValue serverAfter;
  } cases[] = {
      {"the user's proxy on at their server", storedDword(1), storedText(L"corp:3128"), false, 1, storedText(L"corp:3128")},
      {"the user's proxy off", storedDword(0), storedText(L"corp:3128"), false, 0, storedText(L"corp:3128")},
      {"on without a server", storedDword(1), RawValue{}, false, 1, RawValue{}},
      {"on with an empty server", storedDword(1), storedText(L""), false, 1, storedText(L"")},
      {"on with a server that isn't text", storedDword(1), storedDword(3128), false, 1, storedDword(3128)},
      {"off without a server", storedDword(0), RawValue{}, false, 0, RawValue{}},
      {"on, and the server can't be written back", storedDword(1), storedText(L"corp:3128"), true, 0, storedText(L"10.0.0.5:81")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(L"ProxyEnable", c.enable);
    writeRaw(L"ProxyServer", c.server);
    ASSERT_FALSE(switchOn("10.0.0.5:81"));
    {
      // Optional, so that only the last case refuses anything. The block ends the refusal before
      // the next case writes its own ProxyServer.
      std::optional<RefuseWriting> refuse;
      if (c.serverRefused) refuse.emplace(std::vector<std::wstring_view>{L"ProxyServer"});
      // With ProxyServer refused the WinINet write fails as well, so ProxyEnable can only reach 0
      // through a registry write of its own. The restore still counts as done.
      ASSERT_FALSE(restore());
    }
    EXPECT_EQ(dwordValue(L"ProxyEnable"), c.enableAfter);
    RawValue server = readRaw(L"ProxyServer");
    EXPECT_EQ(server.present, c.serverAfter.present);
    EXPECT_EQ(server.type, c.serverAfter.type);
    EXPECT_EQ(server.data, c.serverAfter.data);
    EXPECT_FALSE(record().HasPrev);
    EXPECT_EQ(appData.storedConfig(), record());
  }
}

TEST_F(ProxySwitch, ASwitchOnWhoseWriteFailsKeepsTheUsersValuesRecoverable) {
  struct Case {
    const char* name;
    bool connected;  // already switched on to 10.0.0.5:81
    const wchar_t* refused;
    DWORD enable;
    std::wstring server;
  } cases[] = {
      {"first switch-on, ProxyEnable refused", false, L"ProxyEnable", 0, L"corp:3128"},
      {"first switch-on, ProxyServer refused: ProxyEnable goes back", false, L"ProxyServer", 0, L"corp:3128"},
      {"while connected, ProxyEnable refused", true, L"ProxyEnable", 1, L"10.0.0.5:81"},
      {"while connected, ProxyServer refused", true, L"ProxyServer", 1, L"10.0.0.5:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDwordValue(L"ProxyEnable", 0);
    setTextValue(L"ProxyServer", L"corp:3128");
    setTextValue(L"ProxyOverride", L"*.corp.example");
    if (c.connected) ASSERT_FALSE(switchOn("10.0.0.5:81"));
    // Taken after the switch-on of the connected cases, so there it is the merged list and in the
    // others the user's own.
    const std::optional<std::wstring> bypassBefore = textValue(L"ProxyOverride");

    WinError error;
    {
      RefuseWriting refuse({c.refused});
      error = switchOn("10.0.0.6:82").error;
    }
    EXPECT_EQ(error.code, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(dwordValue(L"ProxyEnable"), c.enable);
    EXPECT_EQ(textValue(L"ProxyServer"), c.server);
    // The bypass list itself isn't refused, so if it was written before the failure it has to be
    // put back.
    EXPECT_EQ(textValue(L"ProxyOverride"), bypassBefore);
    // A first switch-on is undone with its record; while connected the
    // user's values stay on the disk. Either way a restore puts them back.
    EXPECT_EQ(record().HasPrev, c.connected);
    if (c.connected) {
      EXPECT_EQ(record().PrevEnable, 0u);
      EXPECT_EQ(record().PrevServer, "corp:3128");
      EXPECT_EQ(record().OurServer, "10.0.0.5:81");
    }
    EXPECT_EQ(appData.storedConfig(), record());
    // After a failed first switch-on this finds no record and changes nothing, since the values
    // are already the user's. While connected it puts them back from the record. Either way the
    // next case starts with nothing on record.
    ASSERT_FALSE(restore());
    EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
    EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  }
}

TEST_F(ProxySwitch, ARestoreThatCannotSwitchOffIsReportedAndKeepsTheRecord) {
  setDwordValue(L"ProxyEnable", 0);
  setTextValue(L"ProxyServer", L"corp:3128");
  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  const Config connected = record();

  struct Case {
    const char* name;
    std::vector<std::wstring_view> refused;
    std::wstring server;
  } cases[] = {
      {"ProxyEnable refused", {L"ProxyEnable"}, L"corp:3128"},
      {"both refused", {L"ProxyEnable", L"ProxyServer"}, L"10.0.0.5:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setTextValue(L"ProxyServer", L"10.0.0.5:81");
    WinError error;
    {
      RefuseWriting refuse(c.refused);
      error = restore().error;
    }
    EXPECT_EQ(error.code, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
    EXPECT_EQ(textValue(L"ProxyServer"), c.server);
    // Still connected, with the user's values kept for the next disconnect,
    // and nothing saved: the record on the disk says so already.
    EXPECT_EQ(record(), connected);
    EXPECT_EQ(appData.storedConfig(), connected);
  }
  ASSERT_FALSE(restore());
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

// A value that is there but can't be read, as a registry that denies reading it leaves it.
LSTATUS WINAPI queryValueRefusingTheBypassList(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                                               DWORD* size) {
  // The registry function accepts a null name for a key's default value, so null is tested before
  // a view is made of it.
  if (name && std::wstring_view(name) == L"ProxyOverride") return ERROR_ACCESS_DENIED;
  return RegQueryValueExW(key, name, reserved, type, data, size);
}

// Taken for absent, such a value would be saved as absent and deleted by the restore.
TEST_F(ProxySwitch, AValueThatCantBeReadIsAnErrorNeverAbsent) {
  setDwordValue(L"ProxyEnable", 0);
  setTextValue(L"ProxyServer", L"corp:3128");
  setTextValue(L"ProxyOverride", L"*.corp.example");
  const Config before = record();
  {
    OverrideSystemCall refusing(&SystemCalls::queryValue, queryValueRefusingTheBypassList);
    EXPECT_EQ(switchOn("10.0.0.5:81").error.code, DWORD(ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(record(), before);
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");

  ASSERT_FALSE(switchOn("10.0.0.5:81"));
  {
    OverrideSystemCall refusing(&SystemCalls::queryValue, queryValueRefusingTheBypassList);
    EXPECT_EQ(restore().error.code, DWORD(ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(textValue(L"ProxyServer"), L"10.0.0.5:81") << "nothing put back on a value not read";
  EXPECT_EQ(record().State, Life::On);
  ASSERT_FALSE(restore());
  EXPECT_EQ(textValue(L"ProxyOverride"), L"*.corp.example");
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
}

// Someone else's write, made straight to the registry (never through the
// seam), right after one of our writes: values of one part of the setting,
// set or deleted.
struct TheirWrite {
  const char* name;
  std::vector<std::pair<const wchar_t*, RawValue>> values;
  std::vector<std::wstring_view> part;  // the values of the part they wrote
};

// Our writes as they pass the seam: registry values set or deleted (the
// settings copies' too) and a connection's options set. After the one
// numbered theirsAfter returns, someone else writes; -1: before our first.
const TheirWrite* theirWrite = nullptr;
long writesMade = 0, theirsAfter = -2;
std::vector<std::wstring> writtenNames;  // for each write: the value, or "" for a connection's options

void theyWrite() {
  for (const auto& [name, value] : theirWrite->values) writeRaw(name, value);
}

void afterOurWrite(const wchar_t* name) {
  writtenNames.push_back(name ? name : L"");
  if (writesMade++ == theirsAfter) theyWrite();
}

LSTATUS WINAPI setValueThenTheirs(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  LSTATUS status = RegSetValueExW(key, name, reserved, type, data, size);
  afterOurWrite(name);
  return status;
}

LSTATUS WINAPI deleteValueThenTheirs(HKEY key, const wchar_t* name) {
  LSTATUS status = RegDeleteValueW(key, name);
  afterOurWrite(name);
  return status;
}

BOOL WINAPI setInternetOptionThenTheirs(void* internet, DWORD option, void* buffer, DWORD length) {
  BOOL done = SystemCalls().setInternetOption(internet, option, buffer, length);
  DWORD error = GetLastError();
  if (option == INTERNET_OPTION_PER_CONNECTION_OPTION) afterOurWrite(nullptr);
  SetLastError(error);
  return done;
}

// While it lives, someone else writes after our write numbered `after`.
class TheyWriteAfter {
 public:
  TheyWriteAfter(const TheirWrite& theirs, long after) {
    theirWrite = &theirs;
    writesMade = 0;
    theirsAfter = after;
    writtenNames.clear();
    if (after == -1) theyWrite();
  }
  ~TheyWriteAfter() { theirsAfter = -2; }

 private:
  OverrideSystemCall<decltype(SystemCalls::setValue)> set_{&SystemCalls::setValue, setValueThenTheirs};
  OverrideSystemCall<decltype(SystemCalls::deleteValue)> delete_{&SystemCalls::deleteValue, deleteValueThenTheirs};
  OverrideSystemCall<decltype(SystemCalls::setInternetOption)> options_{&SystemCalls::setInternetOption,
                                                                         setInternetOptionThenTheirs};
};

// Someone else sets the proxy setting while a connect or a disconnect is
// writing it: before, between and after each of our writes. Their values
// stay as they set them, whatever we were about to write, and we let go
// saying so, unless they wrote before a connect read anything (then their
// setting is the one it keeps as the user's) or after a disconnect's last
// write of that part.
TEST_F(ProxySwitch, SomeoneElsesWriteAtAnyStepOfASwitchOrARestoreIsKept) {
  const TheirWrite theirWrites[] = {
      {"their own proxy",
       {{L"ProxyEnable", storedDword(1)}, {L"ProxyServer", storedText(L"their.proxy:8080")}},
       {L"ProxyEnable", L"ProxyServer"}},
      {"the proxy switched off", {{L"ProxyEnable", storedDword(0)}}, {L"ProxyEnable", L"ProxyServer"}},
      {"their own bypass list", {{L"ProxyOverride", storedText(L"*.their.example")}}, {L"ProxyOverride"}},
  };
  enum class Step { Connect, Disconnect };
  auto userSetting = [] {
    setDwordValue(L"ProxyEnable", 1);
    setTextValue(L"ProxyServer", L"corp:3128");
    setTextValue(L"ProxyOverride", L"*.corp.example");
    deleteValue(L"AutoConfigURL");
  };
  for (const TheirWrite& theirs : theirWrites) {
    for (Step step : {Step::Connect, Step::Disconnect}) {
      auto prepare = [&] {
        forget();
        userSetting();
        if (step == Step::Disconnect) ASSERT_FALSE(switchOn("10.0.0.5:81"));
      };
      auto run = [&] { return step == Step::Connect ? switchOn("10.0.0.5:81") : restore(); };
      // Our writes when nobody else writes, and the last of their part's.
      prepare();
      std::vector<std::wstring> ours;
      {
        TheyWriteAfter never(theirs, -2);
        ASSERT_FALSE(run());
        ours = writtenNames;
      }
      long lastOfTheirPart = -1;
      for (long i = 0; i < long(ours.size()); ++i) {
        if (std::find(theirs.part.begin(), theirs.part.end(), ours[i]) != theirs.part.end()) lastOfTheirPart = i;
      }
      ASSERT_GE(lastOfTheirPart, 1) << "the writes were not counted";

      for (long after = -1; after < long(ours.size()); ++after) {
        SCOPED_TRACE(std::string(theirs.name) + (step == Step::Connect ? ", connect" : ", disconnect") +
                     ", their write after our write " + std::to_string(after) + " of " + std::to_string(ours.size()));
        prepare();
        SwitchResult result;
        {
          TheyWriteAfter they(theirs, after);
          result = run();
        }
        EXPECT_FALSE(result.error) << errorText(result.error);
        const bool toldOfIt = step == Step::Connect ? after >= 0 : after < lastOfTheirPart;
        EXPECT_EQ(result.refusal, toldOfIt ? Refusal::ChangedSinceSwitch : Refusal::None);
        // Before anything was read, theirs is the setting in force: it is kept
        // as the user's own and comes back with the disconnect.
        if (record().State != Life::Nothing) ASSERT_FALSE(restore());
        for (const auto& [name, value] : theirs.values) {
          const RawValue now = readRaw(name);
          EXPECT_TRUE(now.present == value.present && now.type == value.type && now.data == value.data)
              << toUtf8(name) << " is not as they set it";
        }
        EXPECT_EQ(record().State, Life::Nothing);
        EXPECT_EQ(appData.storedConfig(), record());
      }
    }
  }
}

TEST(ErrorText, IsTheSystemMessageWithoutLineBreaks) {
  std::string text = errorText(WinError{ERROR_ACCESS_DENIED});
  ASSERT_FALSE(text.empty());
  // These words belong to the fallback for codes without a message, so their absence shows that
  // the system's own text was found.
  EXPECT_EQ(text.find("winapi error"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  // Leaves out the first letter, so the message may begin with a capital or not.
  EXPECT_NE(text.find("ccess"), std::string::npos) << text;
}

TEST(ErrorText, ACodeWithoutAMessageIsNamedByNumber) {
  // The code has bit 29 set, which Windows keeps for applications, so the system has no message
  // for it. 0x20001234 is 536875572 in decimal.
  EXPECT_EQ(errorText(WinError{0x20001234}), "winapi error #536875572");
}

}  // namespace
