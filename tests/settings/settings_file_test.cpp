#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <vector>

#include "settings/settings.h"
#include "win32/environment.h"
#include "win32/files.h"
#include "tests/support/child_process.h"
#include "tests/support/deep_folder.h"
#include "tests/support/system_call_override.h"
#include "tests/support/temp_folder.h"
#include "tests/support/win32_fixtures.h"
#include "win32/utf16.h"

namespace {

// Matches the whole string: `win-` and then exactly 24 lowercase hex digits, 28 characters in all.
// This is the form of a newly made identifier; loading also keeps a stored one such as `win-1`,
// which this function turns down.
bool isInstallID(const std::string& id) { return std::regex_match(id, std::regex("win-[0-9a-f]{24}")); }

// Stand-ins for the file calls that fail for good, each with an error of its
// own, counting how often they are called.
int refusedCalls = 0;
// None of these is an error that `countBusyRefusal` counts as busy, so a save has no reason to
// repeat the call. An error that stood for a hold would bring on the retries and spoil the check
// for exactly one call.
constexpr DWORD refusedCreateError = ERROR_WRITE_PROTECT, refusedWriteError = ERROR_DISK_FULL,
                refusedFlushError = ERROR_IO_DEVICE, refusedMoveError = ERROR_NOT_SAME_DEVICE;

// The parameters have to match CreateFileW exactly, because the function takes its place in
// `SystemCalls`. The last error is set just before returning, as the caller looks for the cause
// there.
HANDLE WINAPI refuseCreate(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  ++refusedCalls;
  SetLastError(refusedCreateError);
  return INVALID_HANDLE_VALUE;
}

BOOL WINAPI refuseWrite(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  ++refusedCalls;
  SetLastError(refusedWriteError);
  return FALSE;
}

BOOL WINAPI refuseFlush(HANDLE) {
  ++refusedCalls;
  SetLastError(refusedFlushError);
  return FALSE;
}

// Moves nothing, so the temporary file and the target both stay where they are. What becomes of
// the temporary file is then up to the save.
BOOL WINAPI refuseMove(LPCWSTR, LPCWSTR, DWORD) {
  ++refusedCalls;
  SetLastError(refusedMoveError);
  return FALSE;
}

// A record as a start reads it, whatever sequence number its saves gave it.
Config unnumbered(Config record) {
  // The parameter is a copy, so the caller's record keeps its number. Comparisons go through here
  // when a start or save may have numbered the record again.
  record.Seq = 0;
  return record;
}

// GoogleTest builds a new fixture for each test, so nothing in these members carries over between
// tests. The tests call `load()` or `read()` themselves, after laying out the file and the
// registry copy they need.
class SettingsFile : public testing::Test {
 protected:
  // The record with one more change, saved as a step after a change of the system is.
  WinError saveChange(void (*change)(Config&)) {
    // The change is made on a copy, so the record inside `settings` changes only through the save.
    // Because `change` is a plain function pointer, only lambdas without captures can be passed.
    Config next = settings.record();
    change(next);
    return settings.saveAfterChange(next);
  }

  void prepare(const std::string& bytes) {
    // The result is ignored on purpose: on a second call the folder is already there and the call
    // just fails. Only the file is written here; a registry copy from an earlier load stays as it
    // was.
    CreateDirectoryW(toWide(appData.folder() + "\\FenroVPN").c_str(), nullptr);
    writeFileBytes(appData.settingsFile(), bytes);
  }

  // Members are built in the order they are declared and destroyed in reverse, so this user is in
  // place before the folder and the settings, and outlasts both.
  TestCurrentUser testUser;  // the registry's copies of the settings go there
  TempAppData appData;
  Settings settings;
};

TEST_F(SettingsFile, FirstStartCreatesTheFolderAndAFreshRecord) {
  settings.load();

  EXPECT_EQ(settings.path(), appData.settingsFile());
  const std::string id = settings.record().InstallID;
  ASSERT_TRUE(isInstallID(id)) << id;
  // Compares the exact bytes: key order, two-space indent, no line break at the end, and 1 as the
  // number of the first save. A change in the encoder's layout shows up here.
  EXPECT_EQ(readFileBytes(appData.settingsFile()),
            "{\n  \"install_id\": \"" + id +
                "\",\n  \"prev_enable\": 0,\n  \"prev_server\": \"\",\n  \"has_prev\": false,\n  \"connected\": \"\",\n"
                "  \"seq\": 1\n}");
  // The registry holds the same text as the file, byte for byte, so either one can stand in for
  // the other.
  EXPECT_EQ(settingsCopy(appData.settingsFile()), readFileBytes(appData.settingsFile()));
  EXPECT_FALSE(fileExists(appData.settingsFile() + ".tmp"));
}

TEST_F(SettingsFile, MissingParentFoldersAreCreated) {
  std::string nested = appData.folder() + "\\Roaming\\deeper";
  // Neither `Roaming` nor `deeper` exists yet, so `load()` has to make three levels, the settings
  // folder included, before it can write the file.
  appData.moveTo(toWide(nested));
  settings.load();
  EXPECT_TRUE(fileExists(nested + "\\FenroVPN\\config.json"));
}

// A number out of range is skipped without giving up the rest of the record: 4294967296 is one
// more than 32 bits hold and leaves `PrevEnable` at 0, while 4294967295 is kept. Names match in
// any letter case. A record with a previous proxy or a connection but no stored state is read as
// `Life::On`.
TEST_F(SettingsFile, AStoredIdentifierIsKeptAndTheFileNotRewritten) {
  struct Case {
    const char* name;
    std::string bytes;
    Config expected;
  } cases[] = {
      {"only install_id", R"({"install_id":"win-00112233445566778899aabb"})", {"win-00112233445566778899aabb"}},
      {"name in other case", R"({"INSTALL_ID":"win-00112233445566778899aabb","Connected":"X"})",
       {"win-00112233445566778899aabb", 0, "", false, "X", {}, {}, "", Life::On}},
      {"negative prev_enable skipped, rest read",
       R"({"install_id":"win-1","prev_enable":-3,"prev_server":"10.0.0.9:80","has_prev":true})",
       {"win-1", 0, "10.0.0.9:80", true, "", {}, {}, "", Life::On}},
      {"prev_enable too large skipped", R"({"install_id":"win-1","prev_enable":4294967296,"connected":"A \u0026 B"})",
       {"win-1", 0, "", false, "A & B", {}, {}, "", Life::On}},
      {"prev_enable at its largest", R"({"install_id":"win-1","prev_enable":4294967295})", {"win-1", 4294967295u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry copy from the round before is still there. None of these files carries a
    // sequence number, so file and copy tie and the file is the one read.
    prepare(c.bytes);
    settings.load();
    EXPECT_EQ(settings.record(), c.expected);
    // The bytes are unchanged even where a value was skipped or a name was in capitals: reading a
    // usable file doesn't tidy it up.
    EXPECT_EQ(readFileBytes(appData.settingsFile()), c.bytes);
  }
}

TEST_F(SettingsFile, EveryDamagedFileIsKeptAsideAndReplacedByAFreshRecord) {
  // The text breaks off inside `true`, so it isn't valid JSON, although the values before that
  // point could still be made out. None of them may turn up in the new record.
  const std::string damaged = R"({"install_id":"win-old","prev_enable":1,"prev_server":"corp:8080","has_prev":tru)";
  // The damaged file takes the first free name in the order `.damaged`, `.damaged.1`,
  // `.damaged.2`. With `.damaged` and `.damaged.2` taken, it fills the gap at `.damaged.1`.
  struct Case {
    const char* name;
    std::vector<std::string> earlier;  // damaged copies from earlier starts
    std::string keptAs;
  } cases[] = {
      {"the first", {}, ".damaged"},
      {"the second", {".damaged"}, ".damaged.1"},
      {"the third", {".damaged", ".damaged.1"}, ".damaged.2"},
      {"into a gap", {".damaged", ".damaged.2"}, ".damaged.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each round keeps the damaged copies of one case from using up names
    // in the next. The registry copy is looked up by the file's path, so it starts out absent as
    // well.
    TempAppData caseAppData;
    CreateDirectoryW(toWide(caseAppData.folder() + "\\FenroVPN").c_str(), nullptr);
    const std::string file = caseAppData.settingsFile();
    writeFileBytes(file, damaged);
    // Each earlier copy gets a text with its own suffix in it, so the check after the load notices
    // a copy that was overwritten or swapped with another.
    for (const std::string& copy : c.earlier) writeFileBytes(file + copy, "damaged at an earlier start" + copy);

    settings.load();

    EXPECT_TRUE(isInstallID(settings.record().InstallID));
    EXPECT_EQ(readFileBytes(file + c.keptAs), damaged);
    for (const std::string& copy : c.earlier) EXPECT_EQ(readFileBytes(file + copy), "damaged at an earlier start" + copy);
    EXPECT_EQ(unnumbered(caseAppData.storedConfig()), (Config{settings.record().InstallID}));
  }
}

// The record with no switch on it.
Config forgottenRecord(const Config& record) { return Config{record.InstallID, record.PrevEnable, record.PrevServer}; }

// A record as this program saves it while connected, its fourth save.
Config connected() {
  // The braces fill the first five fields in their declared order; the state and the number lie
  // further back and are set by name. Number 4 makes this record newer than the one numbered 3 in
  // the test below.
  Config record{"win-00112233445566778899aabb", 1, "corp:3128", true, "Germany \u00b7 Berlin"};
  record.State = Life::On;
  record.Seq = 4;
  return record;
}

// The registry's copy stands in for a file that is gone or damaged, and for
// an older one; a file that is no older than its copy comes first.
TEST_F(SettingsFile, AFileGoneDamagedOrOlderGivesWayToItsCopy) {
  const Config connectedRecord = connected();
  Config olderRecord{connectedRecord.InstallID};
  olderRecord.Seq = 3;
  const std::string damaged = R"({"install_id":"win-old","prev_server":"corp:8080","has_prev":tru)";
  const std::string onlyAnID = R"({"install_id":"win-00112233445566778899aabb"})";
  const std::string copy = encodeConfig(connectedRecord);
  struct Case {
    const char* name;
    bool folder;
    std::optional<std::string> file, copy;  // nothing: none
    DWORD readError;                        // what read says
    std::optional<Config> read;             // the record it reads; nothing: a fresh one at the start
    bool fileRewritten;                     // the start writes the file
    bool damagedAfter;                      // the file is set aside
  } cases[] = {
      {"no file, a copy", true, std::nullopt, copy, 0, connectedRecord, true, false},
      {"no settings folder, a copy", false, std::nullopt, copy, 0, connectedRecord, true, false},
      {"a damaged file, a copy", true, damaged, copy, 0, connectedRecord, true, true},
      {"a file of null, a copy", true, "null", copy, 0, connectedRecord, true, true},
      {"a file of a list, a copy", true, "[]", copy, 0, connectedRecord, true, true},
      {"a file of a text, a copy", true, "\"x\"", copy, 0, connectedRecord, true, true},
      {"a file of a number, a copy", true, "0", copy, 0, connectedRecord, true, true},
      {"a saved value without its type, a copy", true,
       R"({"install_id":"win-old","has_prev":true,"prev_values":[{"name":"ProxyServer","present":true}]})", copy, 0,
       connectedRecord, true, true},
      {"a newer program's life, a newer copy", true, R"({"install_id":"win-old","state":"half"})", copy, 0,
       connectedRecord, true, false},
      {"a sequence number that is text, a copy", true, R"({"install_id":"win-old","seq":"9"})", copy, 0, connectedRecord,
       true, true},
      {"an empty object, a newer copy", true, "{}", copy, 0, connectedRecord, true, false},
      {"a damaged file, no copy", true, damaged, std::nullopt, ERROR_FILE_CORRUPT, std::nullopt, true, true},
      {"no file, a damaged copy", true, std::nullopt, "{\"install_id\": \"win-0011", ERROR_FILE_CORRUPT, std::nullopt,
       true, false},
      {"no file, no copy", true, std::nullopt, std::nullopt, 0, std::nullopt, true, false},
      {"a file and an older copy", true, copy, encodeConfig(olderRecord), 0, connectedRecord, false, false},
      {"a file and a newer copy", true, encodeConfig(olderRecord), copy, 0, connectedRecord, true, false},
      {"a file and no copy", true, onlyAnID, std::nullopt, 0, Config{connectedRecord.InstallID}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData caseAppData;
    const std::string file = caseAppData.settingsFile();
    if (c.folder) CreateDirectoryW(toWide(caseAppData.folder() + "\\FenroVPN").c_str(), nullptr);
    if (c.file) writeFileBytes(file, *c.file);
    setSettingsCopy(file, c.copy);

    Settings reading;
    EXPECT_EQ(reading.read().code, c.readError);
    EXPECT_EQ(reading.record(), c.read.value_or(Config{}));
    EXPECT_EQ(reading.recordLost(), c.readError == ERROR_FILE_CORRUPT);

    Settings starting;  // the start, after the reading alone
    starting.load();
    const Config& record = starting.record();
    if (c.read) {
      EXPECT_EQ(unnumbered(record), unnumbered(*c.read));
    } else {
      EXPECT_TRUE(isInstallID(record.InstallID));
      EXPECT_EQ(unnumbered(record), (Config{record.InstallID}));
    }
    if (c.fileRewritten) {
      EXPECT_EQ(readFileBytes(file), encodeConfig(record));
    } else {
      EXPECT_EQ(readFileBytes(file), *c.file);
    }
    EXPECT_EQ(settingsCopy(file), encodeConfig(record));
    EXPECT_EQ(fileExists(file + ".damaged"), c.damagedAfter);
    if (c.damagedAfter) EXPECT_EQ(readFileBytes(file + ".damaged"), c.file.value_or(""));
  }
}

// The user's own copy of the record last saved, whatever the path.
std::optional<std::string> userCopy() {
  wchar_t text[4096];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_CURRENT_USER, settingsCopyKey, userCopyName, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return toUtf8(text);
}

// Every save writes the user's own copy too, so a switch saved where the
// roaming folder pointed before is still found where it points now, and
// offered to the start to take; a copy an earlier version named by the
// file's path alone is still read.
TEST_F(SettingsFile, TheUsersCopyOutlivesTheFoldersPath) {
  struct Case {
    const char* name;
    Life life;          // of the record saved in the first folder
    bool userCopyKept;  // an earlier version's: only the copy named by path
    bool moved;         // the roaming folder points elsewhere at the next start
    bool offered;       // the next start finds it as a stray record
    bool read;          // the next start reads it as its own
  } cases[] = {
      {"a switch, the folder moved", Life::On, true, true, true, false},
      {"a switch cut short, the folder moved", Life::Switching, true, true, true, false},
      {"no switch, the folder moved", Life::Nothing, true, true, false, false},
      {"a switch, the folder where it was", Life::On, true, false, false, true},
      {"an earlier version's copy, the file gone", Life::On, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData first;
    Settings running;
    running.load();
    running.dropStrayRecord();  // the case before's, as a start leaves one not in force
    Config next = running.record();
    next.HasPrev = c.life != Life::Nothing;
    next.Connected = c.life != Life::Nothing ? "Japan \u00b7 Tokyo" : "";
    next.OurServer = c.life != Life::Nothing ? "10.0.0.5:81" : "";
    next.State = c.life;
    ASSERT_FALSE(running.saveAfterChange(next));
    EXPECT_EQ(userCopy(), encodeConfig(running.record()));
    if (!c.userCopyKept) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, settingsCopyKey, userCopyName);
      DeleteFileW(toWide(first.settingsFile()).c_str());
    }
    TempAppData second;
    if (!c.moved) first.moveTo(toWide(first.folder()));

    Settings starting;
    EXPECT_FALSE(starting.read());
    EXPECT_EQ(starting.strayRecord().has_value(), c.offered);
    EXPECT_EQ(starting.record() == running.record(), c.read);
    if (!c.offered) continue;
    EXPECT_EQ(*starting.strayRecord(), running.record());
    EXPECT_EQ(starting.record(), Config{});
    // Until the start takes it or leaves it, a save keeps it for a start after a kill.
    starting.load();
    EXPECT_EQ(userCopy(), encodeConfig(running.record()));
    const std::string freshID = starting.record().InstallID;
    EXPECT_FALSE(starting.takeStrayRecord());
    EXPECT_EQ(unnumbered(starting.record()), unnumbered(running.record())) << "the user's identity comes along";
    EXPECT_NE(starting.record().InstallID, freshID);
    EXPECT_GT(starting.record().Seq, running.record().Seq);
    EXPECT_EQ(second.storedConfig(), starting.record());
    EXPECT_EQ(settingsCopy(second.settingsFile()), encodeConfig(starting.record()));
    EXPECT_EQ(userCopy(), encodeConfig(starting.record()));
    EXPECT_FALSE(starting.strayRecord());
  }
}

// A stray record left alone is written over by the next save.
TEST_F(SettingsFile, AStrayRecordDroppedIsWrittenOver) {
  {
    TempAppData first;
    Settings running;
    running.load();
    Config next = running.record();
    next.HasPrev = true;
    next.OurServer = "10.0.0.5:81";
    next.State = Life::On;
    ASSERT_FALSE(running.saveAfterChange(next));
  }
  TempAppData second;
  Settings starting;
  starting.load();
  ASSERT_TRUE(starting.strayRecord());
  starting.dropStrayRecord();
  Config next = starting.record();
  next.Connected = "";
  ASSERT_FALSE(starting.saveAfterChange(next));
  EXPECT_EQ(userCopy(), encodeConfig(starting.record()));
  Settings again;
  again.read();
  EXPECT_FALSE(again.strayRecord());
}

TEST_F(SettingsFile, ADamagedFileThatCantBeSetAsideIsLeftAlone) {
  const std::string damaged = R"({"install_id":"win-old","prev_server":"corp:8080","has_prev":tru)";
  prepare(damaged);
  {
    // The swap ends with this block. The save further down is made with the real rename back in
    // place, so the error it returns is the one remembered from the start and not a new failure.
    OverrideSystemCall refused(&SystemCalls::moveFile, refuseMove);
    settings.load();
  }
  // The program gets a usable record in memory even though it could store nothing.
  EXPECT_TRUE(isInstallID(settings.record().InstallID));
  EXPECT_EQ(readFileBytes(appData.settingsFile()), damaged);
  EXPECT_FALSE(fileExists(appData.settingsFile() + ".damaged"));

  // Nor does a later save of this run write over it.
  EXPECT_EQ(saveChange([](Config& next) { next.Connected = "Japan \u00b7 Tokyo"; }).code, refusedMoveError);
  EXPECT_EQ(readFileBytes(appData.settingsFile()), damaged);
  EXPECT_FALSE(fileExists(appData.settingsFile() + ".tmp"));
}

// Reading alone makes no folder, file or identifier. A damaged file is still renamed, which is why
// the last case ends with no file but with a `.damaged` one holding the same bytes.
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
      {"a stored record", stored, {"win-1", 0, "corp:8080", true, "", {}, {}, "", Life::On}, true, false},
      {"a damaged file", damaged, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData caseAppData;
    if (c.bytes) {
      CreateDirectoryW(toWide(caseAppData.folder() + "\\FenroVPN").c_str(), nullptr);
      writeFileBytes(caseAppData.settingsFile(), *c.bytes);
    }

    // The same `settings` object serves all three rounds, so `read()` also has to drop what it
    // held: the last case expects an empty record straight after one with an identifier and a
    // server.
    settings.read();

    // `settings` was built before this round's folder existed, so the path has to be worked out
    // anew at each read.
    EXPECT_EQ(settings.path(), caseAppData.settingsFile());
    EXPECT_EQ(settings.record(), c.expected);
    EXPECT_EQ(fileExists(caseAppData.folder() + "\\FenroVPN"), c.bytes.has_value());
    EXPECT_EQ(fileExists(caseAppData.settingsFile()), c.fileAfter);
    if (c.fileAfter) EXPECT_EQ(readFileBytes(caseAppData.settingsFile()), *c.bytes);
    EXPECT_EQ(fileExists(caseAppData.settingsFile() + ".damaged"), c.damagedAfter);
    if (c.damagedAfter) EXPECT_EQ(readFileBytes(caseAppData.settingsFile() + ".damaged"), *c.bytes);
  }
}

TEST_F(SettingsFile, ALabelWithAnAmpersandRoundTrips) {
  settings.load();
  // The comma operator joins both assignments into one statement, so the label and the state go
  // into a single save.
  saveChange([](Config& next) { next.Connected = "Trinidad & Tobago \u00b7 Port of Spain", next.State = Life::On; });
  EXPECT_NE(readFileBytes(appData.settingsFile()).find(R"("connected": "Trinidad \u0026 Tobago )"), std::string::npos);

  // A copy taken before the reload, which replaces the record. The comparison includes the
  // sequence number, so a start that saved again without need would fail it.
  const Config saved = settings.record();
  settings.load();
  EXPECT_EQ(settings.record(), saved);
}

// A folder counts only if its path is complete. `\Roaming` depends on the current drive and
// `C:Roaming` on that drive's working folder, so the settings would move with the place the
// program was started from. The folders need not exist; only the choice between them is tested.
TEST_F(SettingsFile, TheFolderIsTheShellsRoamingFolderThenAppDataAndNeverARelativeOne) {
  const std::string known = appData.folder() + "\\known", fromEnvironment = appData.folder() + "\\environment";
  const std::wstring environment = toWide(fromEnvironment);
  struct Case {
    const char* name;
    std::optional<std::wstring> known;    // what the shell gives
    std::optional<std::wstring> appData;  // nothing: unset
    std::string roaming;                  // "": none
  } cases[] = {
      {"the shell's, over APPDATA", toWide(known), environment, known},
      {"the shell's without APPDATA", toWide(known), std::nullopt, known},
      {"the shell's on a network share", L"\\\\server\\users\\roaming", std::nullopt, "\\\\server\\users\\roaming"},
      {"APPDATA when the shell has none", std::nullopt, environment, fromEnvironment},
      {"APPDATA when the shell's is relative", L"Roaming", environment, fromEnvironment},
      {"APPDATA when the shell's is empty", L"", environment, fromEnvironment},
      {"APPDATA when the shell's is on the current drive", L"\\Roaming", environment,
       fromEnvironment},
      {"none: APPDATA unset", std::nullopt, std::nullopt, ""},
      {"none: APPDATA empty", std::nullopt, L"", ""},
      {"none: APPDATA relative", std::nullopt, L"Roaming", ""},
      {"none: APPDATA a drive's working folder", std::nullopt, L"C:Roaming", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appData.shellGives(c.known);
    // A null pointer removes the variable, while an empty text leaves it set but empty. Both cases
    // are in the table and both must count as no folder.
    SetEnvironmentVariableW(L"APPDATA", c.appData ? c.appData->c_str() : nullptr);
    EXPECT_EQ(roamingAppDataFolder(), c.roaming);
    // Without a roaming folder the result is empty and not `\` plus the name, which would point to
    // the root of the current drive.
    EXPECT_EQ(settingsFolder(), c.roaming.empty() ? "" : c.roaming + "\\" + settingsFolderName);
  }
}

// With no roaming folder the record can be neither read nor saved, and no
// folder of the settings' name turns up where the program was started.
TEST_F(SettingsFile, WithoutARoamingFolderNothingIsReadOrMadeAndEverySaveFails) {
  // The current folder belongs to the whole process, so it is noted here and put back before the
  // test ends.
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  const std::string work = appData.folder() + "\\work";
  CreateDirectoryW(toWide(work).c_str(), nullptr);
  SetCurrentDirectoryW(toWide(work).c_str());
  appData.shellGives(std::nullopt);
  SetEnvironmentVariableW(L"APPDATA", nullptr);

  // The Windows error macros are signed numbers and `code` is a DWORD; the cast keeps the
  // comparison between values of one type.
  EXPECT_EQ(settings.read().code, DWORD(ERROR_PATH_NOT_FOUND));
  settings.load();
  EXPECT_TRUE(isInstallID(settings.record().InstallID)) << "the program still runs, with the record in memory";
  Config next = settings.record();
  next.Connected = "Japan \u00b7 Tokyo";
  EXPECT_EQ(settings.saveAfterChange(next).code, DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(settings.saved());

  // Windows keeps a process's current folder open, so leaving it set would stop the temporary
  // folder from being removed.
  SetCurrentDirectoryW(previous);
  EXPECT_TRUE(std::filesystem::is_empty(work));
  // The default-constructed iterator marks the end, so this counts the entries of the folder. The
  // one expected is `work`, made above.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(toWide(appData.folder())), {}), 1)
      << "something besides the working folder was made";
}

TEST_F(SettingsFile, TwoFirstStartsMakeDifferentIdentifiers) {
  settings.load();
  std::string first = settings.record().InstallID;
  // Both places have to be emptied. With only the file gone, the next start would take the first
  // identifier back from the registry copy.
  DeleteFileW(toWide(appData.settingsFile()).c_str());
  setSettingsCopy(appData.settingsFile(), std::nullopt);
  settings.load();
  EXPECT_TRUE(isInstallID(first));
  EXPECT_TRUE(isInstallID(settings.record().InstallID));
  EXPECT_NE(first, settings.record().InstallID);
}

// A save before a change of the system keeps the record it had; one after a
// change takes the new record, which is how the system now is.
TEST_F(SettingsFile, AFailedSaveKeepsTheRecordOnlyBeforeAChange) {
  settings.load();
  const Config before = settings.record();
  // A folder where the file should be makes every save fail.
  DeleteFileW(toWide(appData.settingsFile()).c_str());
  CreateDirectoryW(toWide(appData.settingsFile()).c_str(), nullptr);
  Config next = before;
  next.Connected = "Japan \u00b7 Tokyo";

  // A `WinError` counts as true when it holds an error, so EXPECT_TRUE expects a failure here and
  // EXPECT_FALSE elsewhere expects success.
  EXPECT_TRUE(settings.saveBeforeChange(next));
  EXPECT_EQ(settings.record(), before);
  EXPECT_TRUE(settings.saveAfterChange(next));
  // The system has already changed by then, so going back to the old record would describe a state
  // that is gone. `saved()` stays false to show that this record has yet to be stored.
  EXPECT_EQ(unnumbered(settings.record()), unnumbered(next));
  EXPECT_FALSE(settings.saved());
  EXPECT_FALSE(fileExists(appData.settingsFile() + ".tmp"));
}

// A save before a change with one system call swapped for a stand-in.
template <auto entry, auto standIn>
WinError saveWith(Settings& settings, const Config& next) {
  OverrideSystemCall swapped(entry, standIn);
  return settings.saveBeforeChange(next);
}

// The same, for a save after a change.
template <auto entry, auto standIn>
WinError saveAfterWith(Settings& settings, const Config& next) {
  OverrideSystemCall swapped(entry, standIn);
  return settings.saveAfterChange(next);
}

// A rename that fails for good while a scanner opens the temporary file just
// written; the scanner lets go once the file's removal has met its hold twice.
HANDLE scannerHold = INVALID_HANDLE_VALUE;
int heldRemovals = 0;

BOOL WINAPI refuseMoveWithTheTemporaryFileOpened(LPCWSTR from, LPCWSTR to, DWORD flags) {
  // Sharing for reading and writing but not for deletion makes the removal of the temporary file
  // fail with a sharing violation, while the rename itself fails with an error that isn't about a
  // hold.
  scannerHold = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return refuseMove(from, to, flags);
}

// Tries the real removal each time. The first refusal is only counted; the second also closes the
// hold but is still reported as a failure, so only a third attempt can remove the file. A save
// that tried just twice would leave the temporary file behind.
BOOL WINAPI watchedRemoval(LPCWSTR path) {
  BOOL removed = DeleteFileW(path);
  DWORD error = GetLastError();
  if (!removed && error == ERROR_SHARING_VIOLATION && ++heldRemovals == 2) {
    CloseHandle(scannerHold);
    scannerHold = INVALID_HANDLE_VALUE;
  }
  // CloseHandle may change the last error, so the one from the removal is put back. The save must
  // see the sharing violation to know that trying again is worthwhile.
  SetLastError(error);
  return removed;
}

WinError saveWithTheTemporaryFileHeldAtItsRemoval(Settings& settings, const Config& next) {
  heldRemovals = 0;
  // Two swaps are in force at once during the save: the removal from here and the rename from
  // `saveWith`.
  OverrideSystemCall watched(&SystemCalls::deleteFile, watchedRemoval);
  WinError error = saveWith<&SystemCalls::moveFile, refuseMoveWithTheTemporaryFileOpened>(settings, next);
  // If the removal was tried fewer than three times the hold may still be open. Closing it here
  // keeps it from upsetting the next case.
  if (scannerHold != INVALID_HANDLE_VALUE) CloseHandle(scannerHold);
  scannerHold = INVALID_HANDLE_VALUE;
  return error;
}

TEST_F(SettingsFile, ASaveThatFailsForGoodAtAnyStepIsReportedAndLeavesTheFileAsItWas) {
  settings.load();
  const std::string before = readFileBytes(appData.settingsFile());
  struct Case {
    const char* name;
    // The entries all use `saveBeforeChange`, the kind of save that must leave the record in
    // memory as it was. That lets one `settings` object run through the cases in turn.
    WinError (*save)(Settings&, const Config&);
    DWORD error;
  } cases[] = {
      {"temporary file not made", saveWith<&SystemCalls::createFile, refuseCreate>, refusedCreateError},
      {"write", saveWith<&SystemCalls::writeFile, refuseWrite>, refusedWriteError},
      {"flush", saveWith<&SystemCalls::flushFile, refuseFlush>, refusedFlushError},
      {"rename over the file", saveWith<&SystemCalls::moveFile, refuseMove>, refusedMoveError},
      {"rename, the temporary file held a moment at its removal", saveWithTheTemporaryFileHeldAtItsRemoval,
       refusedMoveError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config next = settings.record();
    next.Connected = std::string("Japan \u00b7 ") + c.name;
    next.State = Life::On;
    const Config inMemory = settings.record();
    refusedCalls = 0;

    EXPECT_EQ(c.save(settings, next).code, c.error);

    // Also true of the case with the held temporary file: there only the removal is repeated,
    // while the rename is made once.
    EXPECT_EQ(refusedCalls, 1) << "only a busy file is tried again";
    EXPECT_EQ(settings.record(), inMemory);
    EXPECT_EQ(readFileBytes(appData.settingsFile()), before);
    EXPECT_FALSE(fileExists(appData.settingsFile() + ".tmp"));
  }
  // A failed save leaves nothing that blocks later ones: with the real calls back the same object
  // saves normally, unlike after a damaged file that couldn't be set aside.
  EXPECT_FALSE(saveChange([](Config& next) { next.Connected = "Japan \u00b7 Tokyo", next.State = Life::On; }));
  EXPECT_EQ(appData.storedConfig(), settings.record());
}

// Registry calls hand back their error as the result and not through the last error, so there is
// no SetLastError here.
LSTATUS WINAPI refuseSetValue(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) {
  ++refusedCalls;
  return ERROR_REGISTRY_IO_FAILED;
}

// The registry copy is written before the file, so a failure there ends the save while the file is
// still untouched.
TEST_F(SettingsFile, ASaveBeforeAChangeWhoseCopyCantBeWrittenLeavesTheFile) {
  settings.load();
  const std::optional<std::string> copyBefore = settingsCopy(appData.settingsFile());
  const std::string fileBefore = readFileBytes(appData.settingsFile());
  const Config inMemory = settings.record();
  Config next = inMemory;
  next.Connected = "Japan \u00b7 Tokyo";

  // The extra parentheses are for the macro: without them the preprocessor would split its
  // arguments at the comma in the template list.
  EXPECT_EQ((saveWith<&SystemCalls::setValue, refuseSetValue>(settings, next).code), DWORD(ERROR_REGISTRY_IO_FAILED));

  EXPECT_EQ(settings.record(), inMemory);
  EXPECT_EQ(settingsCopy(appData.settingsFile()), copyBefore);
  EXPECT_EQ(readFileBytes(appData.settingsFile()), fileBefore);
  // The record went back to the one both places hold, so nothing is left to be saved.
  EXPECT_TRUE(settings.saved());
}

// After a change of the system each copy is written whatever the other does,
// and the one that took the save is newer: the next start goes by it, never
// by the older one.
TEST_F(SettingsFile, ASaveOnlyOneCopyTookIsTheOneTheNextStartReads) {
  struct Case {
    const char* name;
    WinError (*save)(Settings&, const Config&);
    DWORD error;
    // Tells which place has the new record afterwards; the other must still hold exactly what it
    // held before the save.
    bool fileTook;
  } cases[] = {
      {"the copy can't be written", saveAfterWith<&SystemCalls::setValue, refuseSetValue>,
       DWORD(ERROR_REGISTRY_IO_FAILED), true},
      {"the file can't be written", saveAfterWith<&SystemCalls::moveFile, refuseMove>, refusedMoveError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData caseAppData;
    Settings running;
    running.load();
    const std::optional<std::string> copyBefore = settingsCopy(caseAppData.settingsFile());
    const std::string fileBefore = readFileBytes(caseAppData.settingsFile());
    Config next = running.record();
    next.Connected = "Japan \u00b7 Tokyo";
    next.State = Life::On;

    EXPECT_EQ(c.save(running, next).code, c.error);

    const Config newer = unnumbered(next);
    // The first start stored an empty label, so an empty one here shows that the file still has
    // the old record.
    EXPECT_EQ(unnumbered(caseAppData.storedConfig()).Connected, c.fileTook ? newer.Connected : "");
    if (c.fileTook) EXPECT_EQ(settingsCopy(caseAppData.settingsFile()), copyBefore);
    if (!c.fileTook) EXPECT_EQ(readFileBytes(caseAppData.settingsFile()), fileBefore);
    EXPECT_FALSE(running.saved());

    // A separate object knows nothing of the failed save and has only the stored numbers to go by.
    // The place that took the save has the higher one, so its record is read in both cases.
    Settings nextStart;
    EXPECT_FALSE(nextStart.read());
    EXPECT_EQ(unnumbered(nextStart.record()), newer);
    // A later save of the same run is newer than either.
    EXPECT_FALSE(running.saveAfterChange(running.record()));
    EXPECT_TRUE(running.saved());
    EXPECT_EQ(settingsCopy(caseAppData.settingsFile()), encodeConfig(running.record()));
    EXPECT_EQ(caseAppData.storedConfig(), running.record());
    // The later save has to exceed the number given to the half-finished one. With an equal
    // number, two different records could tie and the file would win whatever it held.
    EXPECT_GT(running.record().Seq, nextStart.record().Seq);
  }
}

// A file that came with the highest sequence number there is: later saves
// keep that number, and one only the file took still wins, on the tie.
TEST_F(SettingsFile, TheHighestSequenceNumberStaysTheHighest) {
  Config highest = connected();
  // Counting on from here would wrap round to 0 and make the newest save look like the oldest, so
  // the number stays put.
  highest.Seq = std::numeric_limits<uint64_t>::max();
  prepare(encodeConfig(highest));
  setSettingsCopy(appData.settingsFile(), encodeConfig(highest));
  settings.load();
  // The file takes the record with no switch on it, while the refused copy keeps the connected
  // one, both under the same number. Reading `Life::Nothing` below therefore shows that the file
  // won the tie.
  EXPECT_TRUE((saveAfterWith<&SystemCalls::setValue, refuseSetValue>(settings, forgottenRecord(settings.record()))));
  EXPECT_EQ(settings.record().Seq, highest.Seq);
  Settings nextStart;
  EXPECT_FALSE(nextStart.read());
  EXPECT_EQ(nextStart.record().State, Life::Nothing);
}

LSTATUS WINAPI refuseCreateKey(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY key,
                               LPDWORD) {
  ++refusedCalls;
  *key = nullptr;
  return ERROR_ACCESS_DENIED;
}

BOOL WINAPI refuseCreateDirectory(LPCWSTR, LPSECURITY_ATTRIBUTES) {
  ++refusedCalls;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// Fails the way GetFileAttributesW does, with its special return value and the cause in the last
// error. Access denied leaves open whether the folder exists, unlike an error saying it wasn't
// found.
DWORD WINAPI refuseFileAttributes(LPCWSTR) {
  ++refusedCalls;
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_FILE_ATTRIBUTES;
}

// The registry key of the copy, and a settings folder removed while the
// program runs, which the save makes again: a save whose call fails there is
// reported, and writes neither copy.
TEST_F(SettingsFile, ASaveWhoseKeyOrFolderCantBeMadeIsReported) {
  struct Case {
    const char* name;
    WinError (*save)(Settings&, const Config&);
    DWORD error;
  } cases[] = {
      {"the copy's key", saveWith<&SystemCalls::createKey, refuseCreateKey>, ERROR_ACCESS_DENIED},
      {"the folder", saveWith<&SystemCalls::createDirectory, refuseCreateDirectory>, ERROR_PATH_NOT_FOUND},
      {"the folder's look-up", saveWith<&SystemCalls::fileAttributes, refuseFileAttributes>, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a file and a registry copy to start from, so the load comes before the
    // folder is removed.
    settings.load();
    const std::optional<std::string> copyBefore = settingsCopy(appData.settingsFile());
    std::filesystem::remove_all(toWide(appData.folder() + "\\" + settingsFolderName));
    Config next = settings.record();
    next.Connected = std::string("Japan \u00b7 ") + c.name;
    next.State = Life::On;
    const Config inMemory = settings.record();
    refusedCalls = 0;

    EXPECT_EQ(c.save(settings, next).code, c.error);

    EXPECT_GE(refusedCalls, 1);
    EXPECT_EQ(settings.record(), inMemory);
    EXPECT_FALSE(fileExists(appData.settingsFile()));
    if (c.error == ERROR_ACCESS_DENIED) EXPECT_EQ(settingsCopy(appData.settingsFile()), copyBefore);
    // Shows that the save itself makes the missing folder again; there is no load in between.
    EXPECT_FALSE(settings.saveBeforeChange(next)) << "the next save, with the call back, goes through";
    EXPECT_EQ(unnumbered(appData.storedConfig()), unnumbered(settings.record()));
  }
}

// Another program holding a file open, as a virus scanner does, from when
// holding() says so until release().
class FileHolder {
 public:
  // The path is quoted because it may contain spaces. The sharing word and the event names are
  // not, so they must be free of spaces for the helper to see exactly its four arguments.
  FileHolder(const std::string& path, const wchar_t* sharing)
      : program_(L"\"" + besideThisProgram(L"file_holder.exe") + L"\" \"" + toWide(path) + L"\" " + sharing + L" " +
                 opened_.name() + L" " + release_.name()) {}

  // Has to be waited for before a test relies on the hold, as the helper is a separate process and
  // needs time to start. It sets the event only after it has opened the file.
  bool holding() { return program_.waitFor(opened_); }
  // Returns at once; the file is closed a little later, when the helper wakes up. A test that
  // needs the file free has to use `released()`.
  void release() { release_.set(); }
  // True once the hold is over and the file closed.
  bool released() {
    // Setting the event once more does no harm, so this also works after a watched call has
    // already let the holder go.
    release();
    return program_.waitForEnd();
  }

 private:
  // The events are declared before the process so that they are built first: their names go into
  // its command line, and the helper gives up if it can't open them.
  NamedEvent opened_, release_;
  ChildProcess program_;
};

// Pass-through file calls that count the attempts another program's hold
// refuses, and let the holder go at the third: the call then meets a hold
// that ends while it waits.
int busyRefusals = 0;
// Only borrowed: the holder is a local of the test that sets this pointer.
FileHolder* holderToRelease = nullptr;

// Refusals one and two are only counted, and the third lets the holder go. The exact comparison
// with 3 does so once, however many refusals follow before the helper has closed the file. Access
// denied counts too, since that is what Windows reports for a rename over a file someone has open.
void countBusyRefusal(bool succeeded) {
  DWORD error = GetLastError();
  if (!succeeded && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION)) {
    if (++busyRefusals == 3 && holderToRelease) holderToRelease->release();
  }
  // Letting the holder go makes system calls of its own, so the error read at the top is put back
  // for the caller, which decides by it whether to try again.
  SetLastError(error);
}

HANDLE WINAPI watchedCreate(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE model) {
  HANDLE file = CreateFileW(path, access, sharing, security, disposition, flags, model);
  countBusyRefusal(file != INVALID_HANDLE_VALUE);
  return file;
}

BOOL WINAPI watchedMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
  BOOL moved = MoveFileExW(from, to, flags);
  countBusyRefusal(moved);
  return moved;
}

// Both watched calls stay swapped in for the whole test, loads and saves alike, and add to the
// same counter. A count therefore covers everything since it was last set to 0.
class BusyFile : public SettingsFile {
 protected:
  // The counter and the pointer are globals and would otherwise carry over from the test before.
  void SetUp() override {
    SettingsFile::SetUp();
    busyRefusals = 0;
    holderToRelease = nullptr;
  }
  void TearDown() override { holderToRelease = nullptr; }

  // What the program's log holds after its first `from` bytes.
  static std::string log(size_t from = 0) {
    // Gives an empty text if no line has been logged yet or if nothing came after `from`. Tests
    // note the length before a step and later read only what that step added.
    const std::string file = logFolder.folder.path("FenroVPN\\fenro.log");
    const std::string all = fileExists(file) ? readFileBytes(file) : "";
    return from < all.size() ? all.substr(from) : "";
  }

  // The program finds its log's folder once, at its first line: every test
  // here logs into a folder of this run's own, set before any test runs.
  static inline const struct LogFolder {
    TempFolder folder;
    LogFolder() { SetEnvironmentVariableW(L"LOCALAPPDATA", folder.root().wstring().c_str()); }
  } logFolder;

  // The type is spelled out because a class can't deduce template arguments for a member that
  // isn't static.
  OverrideSystemCall<decltype(&CreateFileW)> watchCreate{&SystemCalls::createFile, watchedCreate};
  OverrideSystemCall<decltype(&MoveFileExW)> watchMove{&SystemCalls::moveFile, watchedMove};
};

bool isBusyError(WinError error) {
  return error.code == ERROR_SHARING_VIOLATION || error.code == ERROR_ACCESS_DENIED || error.code == ERROR_LOCK_VIOLATION;
}

// The two cases meet the hold at different steps: the settings file refuses the rename over it,
// while a leftover temporary file refuses to be created anew.
TEST_F(BusyFile, ASaveWaitsOutAProgramThatHoldsTheFileForAMoment) {
  struct Case {
    const char* name;
    std::string held;  // beside the settings file's name
  } cases[] = {
      {"the settings file", ""},
      {"a temporary file a killed save left", ".tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    busyRefusals = 0;
    settings.load();
    const std::string held = appData.settingsFile() + c.held;
    // The settings file already exists after the load and is left alone. Only the `.tmp` case
    // writes this cut-off text, which must not end up in the saved record.
    if (!fileExists(held)) writeFileBytes(held, "{\"install_id\":\"win-cut-off-by-a-kill");
    FileHolder holder(held, L"read-write");
    ASSERT_TRUE(holder.holding());
    // Set only once the hold is in place, so the third refusal has a holder to release.
    holderToRelease = &holder;
    Config next = settings.record();
    next.PrevEnable = 1;
    next.PrevServer = "corp:3128";
    next.HasPrev = true;
    next.State = Life::On;
    next.Connected = "Germany \u00b7 Berlin";
    const size_t logged = log().size();

    EXPECT_FALSE(settings.saveBeforeChange(next));

    holderToRelease = nullptr;
    // Three refusals set off the release, but more may follow while the helper is still waking up,
    // so there is no exact count.
    EXPECT_GE(busyRefusals, 3);
    EXPECT_EQ(appData.storedConfig(), settings.record());
    ASSERT_TRUE(holder.released());
    EXPECT_FALSE(fileExists(appData.settingsFile() + ".tmp"));
    // The waiting time may not start with 0, so a save that claims it didn't wait fails the test.
    // The `$` ties the message to the end of what was logged.
    EXPECT_TRUE(std::regex_search(log(logged), std::regex("config\\.json was busy; waited [1-9][0-9]* ms, then saved\r\n$")))
        << log(logged);
  }
}

TEST_F(BusyFile, ASaveMeetingALongerHoldReportsItAndLeavesTheFileAsItWas) {
  settings.load();
  const std::string before = readFileBytes(appData.settingsFile());
  // `holderToRelease` stays null here, so the third refusal doesn't end the hold and the save has
  // to run out of attempts.
  FileHolder holder(appData.settingsFile(), L"read-write");
  ASSERT_TRUE(holder.holding());
  Config next = settings.record();
  next.Connected = "Germany \u00b7 Berlin";
  next.State = Life::On;
  const Config inMemory = settings.record();
  const size_t logged = log().size();

  WinError error = settings.saveBeforeChange(next);

  EXPECT_TRUE(isInUse(error)) << error.code;
  // Thirteen refused attempts, then the save gives up. The count runs from the test's set-up, so
  // it also shows that the load before the hold met no refusal. Changing the number of retries
  // means changing this figure and the one in the test of an unreadable file.
  EXPECT_EQ(busyRefusals, 13);
  EXPECT_TRUE(std::regex_search(log(logged), std::regex("config\\.json was busy; waited [1-9][0-9]* ms, not saved: ")))
      << log(logged);
  EXPECT_EQ(settings.record(), inMemory);
  EXPECT_EQ(readFileBytes(appData.settingsFile()), before);
  EXPECT_FALSE(fileExists(appData.settingsFile() + ".tmp"));

  ASSERT_TRUE(holder.released());
  EXPECT_FALSE(settings.saveBeforeChange(next));
  EXPECT_EQ(appData.storedConfig(), settings.record());
}

// Written without a state or a sequence number. `storedValues` is the same record as read:
// `Life::On` follows from the values present, and the number stays at its default.
const std::string storedRecord =
    "{\n  \"install_id\": \"win-00112233445566778899aabb\",\n  \"prev_enable\": 1,\n  \"prev_server\": "
    "\"corp:3128\",\n  \"has_prev\": true,\n  \"connected\": \"Germany \u00b7 Berlin\"\n}";
const Config storedValues{"win-00112233445566778899aabb", 1, "corp:3128", true, "Germany \u00b7 Berlin", {}, {}, "",
                          Life::On};

TEST_F(BusyFile, AFileHeldAtStartIsReadOnceTheHoldEnds) {
  prepare(storedRecord);
  // With no sharing at all even opening the file for reading is refused, so the wait happens in
  // the load and not in a save.
  FileHolder holder(appData.settingsFile(), L"none");
  ASSERT_TRUE(holder.holding());
  holderToRelease = &holder;

  settings.load();

  EXPECT_GE(busyRefusals, 3);
  EXPECT_EQ(settings.record(), storedValues);
  ASSERT_TRUE(holder.released());
  // Having had to wait for the file is no reason to write it again.
  EXPECT_EQ(readFileBytes(appData.settingsFile()), storedRecord);
}

TEST_F(BusyFile, AFileThatCantBeReadAtStartIsLeftForTheNextStart) {
  prepare(storedRecord);
  FileHolder holder(appData.settingsFile(), L"none");
  ASSERT_TRUE(holder.holding());

  settings.load();

  EXPECT_EQ(busyRefusals, 13);
  EXPECT_TRUE(isInstallID(settings.record().InstallID));
  // The run goes on under a new identifier, in memory only. The stored one is still in the file.
  EXPECT_NE(settings.record().InstallID, storedValues.InstallID);
  ASSERT_TRUE(holder.released());
  // It may hold the user's own proxy values: no save of this run replaces it.
  EXPECT_EQ(saveChange([](Config& next) { next.Connected = "Japan \u00b7 Tokyo"; }).code,
            DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(readFileBytes(appData.settingsFile()), storedRecord);

  // A new start tries the file afresh and drops the ban on saving. The file carries no number and
  // would give way to a numbered copy, so reading it here also shows that the run before left no
  // such copy.
  settings.load();  // the next start
  EXPECT_EQ(settings.record(), storedValues);
}

// The copy shows what the program last saved; the file, once free, is read
// at the next call, without a restart.
TEST_F(BusyFile, AFileHeldAtStartGivesWayToItsCopyUntilItCanBeReadAgain) {
  prepare(storedRecord);
  Config copied = storedValues;
  // Only the label differs, and neither record has a number. It tells which one was read, and once
  // the file can be opened the tie goes to the file.
  copied.Connected = "Japan \u00b7 Tokyo";
  setSettingsCopy(appData.settingsFile(), encodeConfig(copied));
  FileHolder holder(appData.settingsFile(), L"none");
  ASSERT_TRUE(holder.holding());

  // Reports the hold although a record was found: the copy serves for now, but the file may hold
  // something else.
  EXPECT_TRUE(isInUse(settings.read()));
  EXPECT_EQ(settings.record(), copied);
  EXPECT_TRUE(isInUse(settings.rereadIfUnread()));
  EXPECT_TRUE(isInUse(settings.catchUp()));
  // As long as the file is unread, the record from the copy doesn't count as stored in both
  // places.
  EXPECT_FALSE(settings.saved());

  ASSERT_TRUE(holder.released());
  // Reads the file because the earlier attempt failed, and its values replace those taken from the
  // copy.
  EXPECT_FALSE(settings.rereadIfUnread());
  EXPECT_EQ(settings.record(), storedValues);
  // Only the copy lags: it catches up, and the file is not rewritten.
  EXPECT_FALSE(settings.catchUp());
  EXPECT_TRUE(settings.saved());
  EXPECT_EQ(readFileBytes(appData.settingsFile()), storedRecord);
  EXPECT_EQ(settingsCopy(appData.settingsFile()), encodeConfig(storedValues));
}

TEST_F(BusyFile, ADamagedFileHeldAtStartIsSetAsideOnceTheHoldEnds) {
  const std::string damaged = R"({"install_id":"win-old","prev_server":"corp:8080","has_prev":tru)";
  prepare(damaged);
  // Shared for reading, so it can be read, but not for renaming.
  FileHolder holder(appData.settingsFile(), L"read-write");
  ASSERT_TRUE(holder.holding());
  holderToRelease = &holder;

  settings.load();

  // The read itself went through, so these refusals come from the attempts to rename the damaged
  // file.
  EXPECT_GE(busyRefusals, 3);
  EXPECT_EQ(readFileBytes(appData.settingsFile() + ".damaged"), damaged);
  EXPECT_EQ(unnumbered(appData.storedConfig()), (Config{settings.record().InstallID}));
  EXPECT_TRUE(isInstallID(settings.record().InstallID));
}

// Paths as the file calls hand them to the system.
std::vector<std::wstring> pathsGiven;

HANDLE WINAPI recordedCreate(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                             DWORD flags, HANDLE model) {
  // Noted before the call is made, so the paths of failed attempts are checked as well.
  pathsGiven.push_back(path);
  return CreateFileW(path, access, sharing, security, disposition, flags, model);
}

BOOL WINAPI recordedMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
  pathsGiven.push_back(from);
  pathsGiven.push_back(to);
  return MoveFileExW(from, to, flags);
}

TEST_F(SettingsFile, AFolderDeeperThanMaxPathServesLikeAnyOther) {
  DeepFolder deep(toWide(appData.folder()));
  appData.moveTo(deep.path());
  // The test reaches the file by its long form, while `settings.path()` below is expected in the
  // plain form: the prefix is added for the system calls only.
  const std::string file = toUtf8(DeepFolder::longForm(deep.path() + L"\\FenroVPN\\config.json"));
  const std::string damaged = R"({"install_id":"win-old","has_prev":tru)";
  // The list is a global, so anything recorded earlier is dropped.
  pathsGiven.clear();
  {
    OverrideSystemCall recordCreate(&SystemCalls::createFile, recordedCreate);
    OverrideSystemCall recordMove(&SystemCalls::moveFile, recordedMove);

    settings.load();
    EXPECT_EQ(settings.path(), toUtf8(deep.path()) + "\\FenroVPN\\config.json");
    Config onDisk;
    ASSERT_TRUE(decodeConfig(readFileBytes(file), onDisk));
    EXPECT_EQ(onDisk, settings.record());

    writeFileBytes(file, damaged);
    // The second start takes the path through setting a file aside, so the rename to `.damaged`
    // and the writing of a new file are also tried at this depth.
    settings.load();
    EXPECT_EQ(readFileBytes(file + ".damaged"), damaged);
    ASSERT_TRUE(decodeConfig(readFileBytes(file), onDisk));
    EXPECT_EQ(onDisk, settings.record());
  }
  // Windows takes paths this long only in their \\?\ form.
  ASSERT_FALSE(pathsGiven.empty());
  // The loop would pass on an empty list, which is why the check above makes sure that something
  // was recorded.
  for (const std::wstring& path : pathsGiven) EXPECT_TRUE(path.starts_with(L"\\\\?\\")) << toUtf8(path);
}

}  // namespace
