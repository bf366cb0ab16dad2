// The installer and its uninstaller, run silently as a deployment tool would
// and through their wizards as a user would, each case in a Wine prefix
// nobody has installed anything in (package.test.mjs makes one per case).
// What they leave is read back the way Windows reads it: the files, the
// Start-menu shortcut through the shell, the per-user uninstall entry and the
// proxy values in the registry.

#include <gtest/gtest.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "settings/config.h"
#include "tests/support/process_start.h"
#include "tests/support/win32_fixtures.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

constexpr wchar_t uninstallList[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr wchar_t uninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\FenroVPN";
constexpr char note[] =
    "Microsoft Edge WebView2 Runtime install karo: https://developer.microsoft.com/microsoft-edge/webview2/";

// The proxy values as a connected program leaves them, and the record it keeps.
constexpr wchar_t locationAddress[] = L"127.0.0.3:8888";
constexpr wchar_t bypassList[] = L"localhost;127.0.0.1;<local>";
const Config connected{"win-00112233445566778899aabb", 0, "corp:3128", true, "Germany \u00b7 Berlin"};

std::wstring knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = path;
  CoTaskMemFree(path);
  return folder;
}

const std::wstring installer = windowsPath(FENRO_INSTALLER_PATH);
const std::wstring packagedExe = windowsPath(FENRO_PACKAGED_EXE);
const std::wstring installFolder = knownFolder(FOLDERID_LocalAppData) + L"\\Programs\\FenroVPN";
const std::wstring shortcut = knownFolder(FOLDERID_Programs) + L"\\Fenro VPN.lnk";
const std::wstring settingsFile = knownFolder(FOLDERID_RoamingAppData) + L"\\FenroVPN\\config.json";

std::string bytesOf(const std::wstring& path) { return readFileBytes(toUtf8(path)); }
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The names of the files in a folder; empty when it doesn't exist.
std::set<std::wstring> filesIn(const std::wstring& folder) {
  std::set<std::wstring> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.insert(entry.path().filename());
  return names;
}

// A process started in a job of its own, so that it and every process it
// starts can be awaited together. An uninstaller hands its work to a copy of
// itself that it starts from the temporary folder and doesn't wait for: the
// work is done once that copy has ended, and its status is the uninstall's.
class Started {
 public:
  explicit Started(std::wstring commandLine) : commandLine_(std::move(commandLine)) {
    job_ = CreateJobObjectW(nullptr, nullptr);
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{job_, port_};
    SetInformationJobObject(job_, JobObjectAssociateCompletionPortInformation, &association, sizeof association);
    STARTUPINFOW startup{sizeof startup};
    PROCESS_INFORMATION process{};
    if (!startRetryingWine([&] {
          return CreateProcessW(nullptr, commandLine_.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                nullptr, &startup, &process);
        })) {
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError() << " for " << toUtf8(commandLine_);
      return;
    }
    AssignProcessToJobObject(job_, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    process_ = process.hProcess;
    root_ = process.dwProcessId;
  }
  ~Started() {
    if (process_) {
      TerminateJobObject(job_, 1);
      CloseHandle(process_);
    }
    for (const Member& member : members_) CloseHandle(member.process);
    CloseHandle(port_);
    CloseHandle(job_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Waits until every process of the job has ended, each one the job
  // announced among them: the status of the one that did the work (the
  // first, or the copy it handed its work to), or nothing when it couldn't
  // start or they didn't end.
  std::optional<DWORD> wait() {
    if (!process_) return std::nullopt;
    // Generous: only a program that hangs instead of ending gets near it.
    const ULONGLONG deadline = GetTickCount64() + 180000;
    DWORD message = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* detail = nullptr;
    while (message != JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO &&
           GetQueuedCompletionStatus(port_, &message, &key, &detail, left(deadline))) {
      if (message == JOB_OBJECT_MSG_NEW_PROCESS) remember(DWORD(reinterpret_cast<ULONG_PTR>(detail)));
    }
    bool ended = message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO;
    // The job's count alone isn't taken for the end: each process it named
    // must have ended too.
    for (const Member& member : members_) {
      if (WaitForSingleObject(member.process, 0) == WAIT_TIMEOUT) {
        std::printf("note: process %lu of %s still ran when its job counted none\n", member.id,
                    toUtf8(commandLine_).c_str());
      }
      if (WaitForSingleObject(member.process, left(deadline)) == WAIT_OBJECT_0) continue;
      ADD_FAILURE() << "process " << member.id << " of " << toUtf8(commandLine_) << " still runs after the job ended";
      ended = false;
    }
    if (!ended) {
      ADD_FAILURE() << toUtf8(commandLine_) << " did not end";
      return std::nullopt;
    }
    HANDLE worker = process_;
    for (const Member& member : members_) {
      if (member.parent == root_ && inTemporaryFolder(member.process) && endedAfter(member.process, process_)) {
        worker = member.process;
      }
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(worker, &code)) return std::nullopt;
    CloseHandle(process_);
    process_ = nullptr;
    return code;
  }

 private:
  struct Member {
    DWORD id, parent;
    HANDLE process;
  };

  static DWORD left(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    return now < deadline ? DWORD(deadline - now) : 0;
  }

  // Whether first ended later than second, both having ended.
  static bool endedAfter(HANDLE first, HANDLE second) {
    FILETIME created, exited[2], kernel, user;
    return GetProcessTimes(first, &created, &exited[0], &kernel, &user) &&
           GetProcessTimes(second, &created, &exited[1], &kernel, &user) &&
           CompareFileTime(&exited[0], &exited[1]) > 0;
  }

  static bool inTemporaryFolder(HANDLE process) {
    wchar_t image[MAX_PATH], temp[MAX_PATH];
    DWORD length = MAX_PATH;
    return QueryFullProcessImageNameW(process, 0, image, &length) && GetTempPathW(MAX_PATH, temp) &&
           _wcsnicmp(image, temp, wcslen(temp)) == 0;
  }

  // Holds a process the job announced, with its parent, so that its end and
  // status can be read after it has gone.
  void remember(DWORD id) {
    if (id == root_) return;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process) return;  // gone already
    members_.push_back({id, parentOf(id), process});
  }

  static DWORD parentOf(DWORD id) {
    DWORD parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{sizeof entry};
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == id) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
  }

  std::wstring commandLine_;
  HANDLE job_ = nullptr, port_ = nullptr, process_ = nullptr;
  DWORD root_ = 0;
  std::vector<Member> members_;
};

std::optional<DWORD> runToTheEnd(std::wstring commandLine) { return Started(std::move(commandLine)).wait(); }

std::optional<DWORD> install(const std::wstring& arguments = L"/S") {
  return runToTheEnd(L"\"" + installer + L"\" " + arguments);
}

std::optional<std::string> entryText(const wchar_t* name) {
  RegistryKey key;
  if (openKey(HKEY_CURRENT_USER, uninstallKey, KEY_READ, key)) return std::nullopt;
  return readText(key, name);
}

std::optional<uint32_t> entryNumber(const wchar_t* name) {
  RegistryKey key;
  if (openKey(HKEY_CURRENT_USER, uninstallKey, KEY_READ, key)) return std::nullopt;
  return readInteger(key, name);
}

// How many entries of the per-user uninstall list are called "Fenro VPN".
int entriesNamedFenroVPN() {
  RegistryKey list;
  if (openKey(HKEY_CURRENT_USER, uninstallList, KEY_READ, list)) return 0;
  int count = 0;
  wchar_t name[256];
  for (DWORD i = 0, length = 256; RegEnumKeyExW(list.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                                  ERROR_SUCCESS;
       ++i, length = 256) {
    RegistryKey entry;
    if (openKey(list.get(), name, KEY_READ, entry)) continue;
    count += readText(entry, L"DisplayName") == "Fenro VPN";
  }
  return count;
}

// A shell link as the shell reads it: its target and its icon.
struct Shortcut {
  std::wstring target, icon;
  int iconIndex = -1;
};

std::optional<Shortcut> readShortcut(const std::wstring& path) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return std::nullopt;
  }
  std::optional<Shortcut> read;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
    wchar_t target[MAX_PATH] = {}, icon[MAX_PATH] = {};
    Shortcut found;
    if (SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
        SUCCEEDED(link->GetIconLocation(icon, MAX_PATH, &found.iconIndex))) {
      found.target = target;
      found.icon = icon;
      read = found;
    }
  }
  if (file) file->Release();
  link->Release();
  return read;
}

// A wizard window of the installer or its uninstaller, driven as a user would.
class Wizard {
 public:
  // Waits for the dialog whose title starts with titleStart.
  explicit Wizard(const std::wstring& titleStart) {
    waitUntil([&] {
      window_ = findDialog(titleStart);
      return window_ != nullptr;
    });
  }

  bool found() const { return window_ != nullptr; }

  using Controls = std::vector<std::pair<HWND, std::wstring>>;

  // The controls showing now, with their texts.
  Controls controls() const {
    Controls found;
    EnumChildWindows(
        window_,
        [](HWND control, LPARAM found) {
          if (IsWindowVisible(control)) reinterpret_cast<Controls*>(found)->emplace_back(control, textOf(control));
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
  }

  // Whether a control showing now holds part in its text.
  bool shows(const std::wstring& part) const {
    for (const auto& [control, text] : controls()) {
      if (text.find(part) != std::wstring::npos) return true;
    }
    return false;
  }

  // Waits until a control shows text; false when none does in time.
  bool waitFor(const std::wstring& text) const {
    return waitUntil([&] { return shows(text); });
  }

  // The showing control whose text is text.
  HWND control(const std::wstring& text) const {
    for (const auto& [control, its] : controls()) {
      if (its == text) return control;
    }
    return nullptr;
  }

  // Presses the wizard's Next, Install, Uninstall or Finish button.
  void next() const {
    HWND button = GetDlgItem(window_, IDOK);
    PostMessageW(window_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  }

 private:
  // A control's text, asked of it: an edit control of another process holds
  // its own.
  static std::wstring textOf(HWND control) {
    wchar_t text[1024] = {};
    SendMessageTimeoutW(control, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, nullptr);
    return text;
  }

  template <typename Condition>
  static bool waitUntil(Condition condition) {
    for (ULONGLONG deadline = GetTickCount64() + 60000; GetTickCount64() < deadline; Sleep(50)) {
      if (condition()) return true;
    }
    return condition();
  }

  static HWND findDialog(const std::wstring& titleStart) {
    std::pair<const std::wstring*, HWND> search{&titleStart, nullptr};
    EnumWindows(
        [](HWND window, LPARAM searchParameter) {
          auto* search = reinterpret_cast<std::pair<const std::wstring*, HWND>*>(searchParameter);
          wchar_t className[64] = {}, title[256] = {};
          GetClassNameW(window, className, 64);
          GetWindowTextW(window, title, 256);
          if (std::wstring(className) != L"#32770" || !std::wstring(title).starts_with(*search->first)) return TRUE;
          search->second = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.second;
  }

  HWND window_ = nullptr;
};

// What a wizard shows, for a failure's message.
std::string showing(const Wizard& wizard) {
  std::string all;
  for (const auto& [control, text] : wizard.controls()) all += "\n  " + toUtf8(text);
  return all;
}

std::wstring temporaryFolder() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return temp;
}

void writeSettings(const Config& record) {
  std::filesystem::create_directories(std::filesystem::path(settingsFile).parent_path());
  writeFileBytes(toUtf8(settingsFile), encodeConfig(record));
}

// As a connected program leaves them: the proxy at the location, and the
// record in the settings file and in its copy in the registry.
void leaveConnected() {
  setDwordValue(L"ProxyEnable", 1);
  setTextValue(L"ProxyServer", locationAddress);
  setTextValue(L"ProxyOverride", bypassList);
  writeSettings(connected);
  setSettingsCopy(toUtf8(settingsFile), encodeConfig(connected));
}

// A copy of the program with its window open, started from path; it ends
// with status 0 only when its window is closed the normal way. Its way, as
// running_copy.cpp reads it: "hung" for one that never answers.
class RunningCopy {
 public:
  explicit RunningCopy(const std::wstring& path, const std::wstring& way = L"") {
    const wchar_t readyName[] = L"fenro-running-copy-ready";
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName);
    std::wstring commandLine = L"\"" + path + L"\" " + readyName + (way.empty() ? L"" : L" " + way);
    STARTUPINFOW startup{sizeof startup};
    PROCESS_INFORMATION process{};
    if (startRetryingWine([&] {
          return CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process);
        })) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
      HANDLE either[] = {ready, process_};
      up_ = WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0;
    }
    CloseHandle(ready);
  }
  ~RunningCopy() {
    if (!process_) return;
    TerminateProcess(process_, 1);
    CloseHandle(process_);
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  bool up() const { return up_; }

  // Its exit status if it has ended by now.
  std::optional<DWORD> endedWith() const {
    DWORD code = 0;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code)) return std::nullopt;
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  bool up_ = false;
};

class Package : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_FALSE(exists(installFolder)) << "this prefix has Fenro VPN installed already";
    ASSERT_FALSE(exists(shortcut));
    ASSERT_FALSE(entryText(L"DisplayName").has_value());
  }
  void TearDown() override { CoUninitialize(); }

  // Installs silently, as a fresh prefix lets it, or fails the test.
  void installFresh() {
    std::optional<DWORD> status = install();
    ASSERT_EQ(status, 0u);
    ASSERT_TRUE(exists(installFolder + L"\\FenroVPN.exe"));
  }

  std::optional<DWORD> uninstallQuietly() {
    std::optional<std::string> command = entryText(L"QuietUninstallString");
    if (!command) {
      ADD_FAILURE() << "no QuietUninstallString";
      return std::nullopt;
    }
    return runToTheEnd(toWide(*command));
  }

  void expectInstalled() {
    EXPECT_EQ(filesIn(installFolder), (std::set<std::wstring>{L"FenroVPN.exe", L"Uninstall.exe"}));
    EXPECT_TRUE(bytesOf(installFolder + L"\\FenroVPN.exe") == bytesOf(packagedExe))
        << "the installed FenroVPN.exe differs from the one packaged";
    EXPECT_TRUE(exists(shortcut));
    EXPECT_EQ(entriesNamedFenroVPN(), 1);
  }
};

TEST_F(Package, SilentInstallPutsTheProgramTheShortcutAndTheEntryInPlace) {
  installFresh();
  expectInstalled();

  std::optional<Shortcut> link = readShortcut(shortcut);
  ASSERT_TRUE(link.has_value()) << "the shell can't read " << toUtf8(shortcut);
  const std::wstring exe = installFolder + L"\\FenroVPN.exe";
  EXPECT_EQ(link->target, exe);
  EXPECT_EQ(link->icon, exe) << "the shortcut shows the program's own icon";
  EXPECT_EQ(link->iconIndex, 0);

  const std::string folder = toUtf8(installFolder);
  struct Case {
    const wchar_t* name;
    std::string expected;
  } texts[] = {
      {L"DisplayName", "Fenro VPN"},
      {L"DisplayVersion", FENRO_VERSION},
      {L"Publisher", "Fenro"},
      {L"DisplayIcon", folder + "\\FenroVPN.exe"},
      {L"InstallLocation", folder},
      {L"UninstallString", "\"" + folder + "\\Uninstall.exe\""},
      {L"QuietUninstallString", "\"" + folder + "\\Uninstall.exe\" /S"},
  };
  for (const Case& c : texts) {
    SCOPED_TRACE(toUtf8(c.name));
    EXPECT_EQ(entryText(c.name), c.expected);
  }
  EXPECT_EQ(entryNumber(L"NoModify"), 1u);
  EXPECT_EQ(entryNumber(L"NoRepair"), 1u);
  uintmax_t bytes = 0;
  for (const std::wstring& name : filesIn(installFolder)) {
    bytes += std::filesystem::file_size(installFolder + L"\\" + name);
  }
  std::optional<uint32_t> kilobytes = entryNumber(L"EstimatedSize");
  ASSERT_TRUE(kilobytes.has_value());
  EXPECT_GE(*kilobytes, bytes / 1024);
  EXPECT_LE(*kilobytes, (bytes + 1023) / 1024);

  // Started from where it was installed, without a runtime: the note, status 0.
  const std::wstring noteFile = temporaryFolder() + L"fenro-vpn-error.txt";
  DeleteFileW(noteFile.c_str());
  EXPECT_EQ(runToTheEnd(L"\"" + exe + L"\""), 0u);
  EXPECT_EQ(bytesOf(noteFile), note);
}

// An older copy, installed where the user chose and running, is replaced where
// it is; the settings file stays as it was. A copy that is still starting is
// waited for and closed once its window shows.
TEST_F(Package, InstallingOverAnOlderCopyUpdatesItInPlace) {
  struct Case {
    const char* name;
    std::wstring way;  // the running copy's, as running_copy.cpp reads it
  } cases[] = {
      {"its window open", L""},
      {"still starting, its window not yet up", L"slow-start"},
  };
  const std::wstring chosen = knownFolder(FOLDERID_LocalAppData) + L"\\Fenro elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(install(L"/S /D=" + chosen), 0u);
    const std::wstring older = chosen + L"\\FenroVPN.exe";
    ASSERT_TRUE(CopyFileW(windowsPath(FENRO_RUNNING_COPY_PATH).c_str(), older.c_str(), FALSE));
    {
      RegistryKey entry;
      ASSERT_FALSE(openKey(HKEY_CURRENT_USER, uninstallKey, KEY_SET_VALUE, entry));
      writeText(entry, L"DisplayVersion", "0.9.0");
    }
    writeSettings(connected);
    const std::string settings = bytesOf(settingsFile);
    RunningCopy copy(older, c.way);
    ASSERT_TRUE(copy.up());

    EXPECT_EQ(install(), 0u);

    EXPECT_EQ(copy.endedWith(), 0u) << "the running copy was not closed the normal way";
    EXPECT_EQ(filesIn(chosen), (std::set<std::wstring>{L"FenroVPN.exe", L"Uninstall.exe"}));
    EXPECT_TRUE(bytesOf(older) == bytesOf(packagedExe)) << "the older FenroVPN.exe is still there";
    EXPECT_FALSE(exists(installFolder)) << "a second copy went into the default folder";
    EXPECT_EQ(entriesNamedFenroVPN(), 1);
    EXPECT_EQ(entryText(L"DisplayVersion"), FENRO_VERSION);
    EXPECT_EQ(entryText(L"InstallLocation"), toUtf8(chosen));
    std::optional<Shortcut> link = readShortcut(shortcut);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->target, older);
    EXPECT_TRUE(bytesOf(settingsFile) == settings) << "the settings file changed";
  }
}

TEST_F(Package, UninstallingWhileConnectedPutsTheUsersProxyValuesBack) {
  installFresh();
  leaveConnected();
  // The browser profile the program made, a folder named after its executable.
  const std::wstring profile = knownFolder(FOLDERID_RoamingAppData) + L"\\FenroVPN.exe";
  std::filesystem::create_directories(profile + L"\\EBWebView\\Default");
  writeFileBytes(toUtf8(profile) + "\\EBWebView\\Default\\Preferences", "{}");
  RunningCopy copy(windowsPath(FENRO_RUNNING_COPY_PATH));
  ASSERT_TRUE(copy.up());
  // The program's start at logon, as a connected copy leaves it.
  constexpr wchar_t runKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  RegistryKey run;
  ASSERT_FALSE(createKey(HKEY_CURRENT_USER, runKey, KEY_QUERY_VALUE | KEY_SET_VALUE, run));
  ASSERT_FALSE(writeText(run, L"FenroVPN", "\"" + toUtf8(installFolder) + "\\FenroVPN.exe\" /tray"));

  EXPECT_EQ(uninstallQuietly(), 0u);

  EXPECT_FALSE(readText(run, L"FenroVPN").has_value()) << "the logon start is still there";
  RegDeleteValueW(run.get(), L"FenroVPN");  // should the uninstall have left it
  EXPECT_EQ(copy.endedWith(), 0u) << "the running copy was not closed the normal way";
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
  EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
  EXPECT_EQ(textValue(L"ProxyOverride"), bypassList);
  EXPECT_FALSE(exists(installFolder));
  EXPECT_FALSE(exists(shortcut));
  EXPECT_FALSE(entryText(L"DisplayName").has_value()) << "the uninstall entry is still there";
  Config restored{connected.InstallID, 0, "corp:3128", false, ""};
  restored.Seq = 2;  // the older record's address taken, then the restore done
  EXPECT_EQ(bytesOf(settingsFile), encodeConfig(restored)) << "the settings file is kept, saying not connected";
  EXPECT_FALSE(exists(profile)) << "the browser profile is still there";
}

// Without the user's own values back, removing the program would leave the
// proxy pointing at a location nothing can disconnect from.
TEST_F(Package, AnUninstallThatCantRestoreTheProxyRemovesNothing) {
  installFresh();
  leaveConnected();
  {
    LockedInternetSettings locked;
    uninstallQuietly();
  }

  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
  EXPECT_EQ(textValue(L"ProxyServer"), locationAddress);
  // Still connected on record, with the address an older version's record
  // lacked taken from what is in force.
  Config stillConnected = connected;
  stillConnected.OurServer = toUtf8(locationAddress);
  stillConnected.State = Life::On;
  stillConnected.Seq = 1;
  EXPECT_EQ(bytesOf(settingsFile), encodeConfig(stillConnected));
  expectInstalled();
}

// What may stand in an uninstall's way, made for the time of one uninstall.
enum class Trouble { HeldOpen, AccessDenied, Damaged, FolderRemoved, ProgramMissing, CopyNotAnswering };

class Made {
 public:
  explicit Made(Trouble trouble) : trouble_(trouble) {
    const std::filesystem::path file = settingsFile;
    switch (trouble) {
      case Trouble::HeldOpen:
        // As a backup tool may hold it, for longer than the program waits.
        held_ = CreateFileW(settingsFile.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(held_, INVALID_HANDLE_VALUE);
        break;
      case Trouble::AccessDenied:
        // Wine keeps no access lists on files, so the denial comes from a
        // folder under the file's name, which Windows refuses to open as a
        // file with the same ERROR_ACCESS_DENIED.
        std::filesystem::rename(file, file.wstring() + L".aside");
        std::filesystem::create_directory(file);
        break;
      case Trouble::Damaged:
        writeFileBytes(toUtf8(settingsFile), "{\"install_id\": \"win-0011");
        break;
      case Trouble::FolderRemoved:
        std::filesystem::remove_all(file.parent_path());
        break;
      case Trouble::ProgramMissing:
        EXPECT_TRUE(DeleteFileW((installFolder + L"\\FenroVPN.exe").c_str()));
        break;
      case Trouble::CopyNotAnswering:
        copy_ = std::make_unique<RunningCopy>(windowsPath(FENRO_RUNNING_COPY_PATH), L"hung");
        EXPECT_TRUE(copy_->up());
        break;
    }
  }
  ~Made() {
    const std::filesystem::path file = settingsFile;
    if (trouble_ == Trouble::HeldOpen && held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
    if (trouble_ == Trouble::AccessDenied) {
      std::filesystem::remove(file);
      std::filesystem::rename(file.wstring() + L".aside", file);
    }
  }
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;

 private:
  Trouble trouble_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<RunningCopy> copy_;
};

// Whatever stands in its way, an uninstall either puts the user's own proxy
// values back and removes the program, or removes nothing, so that the user
// can still disconnect: never a proxy left at a location with nothing to undo
// it. A lost, damaged or unreadable settings file gives way to the record's
// copy in the registry.
TEST_F(Package, AnUninstallRestoresTheProxyOrRemovesNothing) {
  struct Case {
    const char* name;
    Trouble trouble;
    bool removed;  // the proxy restored and the program removed; else nothing removed
  } cases[] = {
      // The file can't be read, its copy can: the values come back from the copy.
      {"config.json held open without sharing", Trouble::HeldOpen, true},
      {"access to config.json denied", Trouble::AccessDenied, true},
      {"config.json damaged", Trouble::Damaged, true},
      {"the settings folder removed", Trouble::FolderRemoved, true},
      {"FenroVPN.exe missing from the install folder", Trouble::ProgramMissing, false},
      {"a running copy that doesn't answer", Trouble::CopyNotAnswering, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(install(), 0u);
    leaveConnected();
    const std::string settings = bytesOf(settingsFile);
    std::optional<DWORD> status;
    {
      Made trouble(c.trouble);
      status = uninstallQuietly();
    }

    if (c.removed) {
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(dwordValue(L"ProxyEnable"), 0u);
      EXPECT_EQ(textValue(L"ProxyServer"), L"corp:3128");
      EXPECT_EQ(textValue(L"ProxyOverride"), bypassList);
      EXPECT_FALSE(exists(installFolder));
      EXPECT_FALSE(exists(shortcut));
      EXPECT_FALSE(entryText(L"DisplayName").has_value()) << "the uninstall entry is still there";
    } else {
      EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
      EXPECT_EQ(textValue(L"ProxyServer"), locationAddress);
      std::set<std::wstring> files{L"FenroVPN.exe", L"Uninstall.exe"};
      if (c.trouble == Trouble::ProgramMissing) files.erase(L"FenroVPN.exe");
      EXPECT_EQ(filesIn(installFolder), files);
      EXPECT_TRUE(exists(shortcut));
      EXPECT_EQ(entriesNamedFenroVPN(), 1);
      EXPECT_TRUE(bytesOf(settingsFile) == settings) << "the record changed";
    }
    std::filesystem::remove_all(std::filesystem::path(settingsFile).parent_path());
    setSettingsCopy(toUtf8(settingsFile), std::nullopt);
  }
}

// The plain pages: welcome, folder, progress and finish. The finish page
// tells a user whose computer lacks the browser control's runtime, as the
// program would find it, where to get it; Setup installs all the same.
TEST_F(Package, TheWizardInstallsAndSaysWhenTheRuntimeIsMissing) {
  const std::wstring runtime = temporaryFolder() + L"runtime";
  const std::wstring withoutLibrary = temporaryFolder() + L"runtime without the library";
  std::filesystem::create_directories(std::filesystem::path(runtimeLibraryIn(runtime)).parent_path());
  std::filesystem::create_directories(std::filesystem::path(runtimeLibraryIn(withoutLibrary)).parent_path());
  writeFileBytes(toUtf8(runtimeLibraryIn(runtime)), "the browser control");
  const std::wstring noteFile = temporaryFolder() + L"fenro-vpn-error.txt";

  struct Case {
    const char* name;
    std::optional<std::wstring> machine, user;  // the runtime's folder as registered
    bool missing;
    bool run;  // "Run Fenro VPN" stays ticked
  } cases[] = {
      {"nothing registered", std::nullopt, std::nullopt, true, true},
      {"the user's registration", std::nullopt, runtime, false, false},
      {"the machine's registration", runtime, std::nullopt, false, false},
      {"a registration without the library", std::nullopt, withoutLibrary, true, false},
      {"a machine registration without the library doesn't hide the user's", withoutLibrary, runtime, false, false},
      {"both registrations without the library", withoutLibrary, withoutLibrary, true, false},
      {"an empty machine registration", L"", runtime, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registerRuntime(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, c.machine);
    registerRuntime(HKEY_CURRENT_USER, 0, c.user);
    DeleteFileW(noteFile.c_str());

    Started setup(L"\"" + installer + L"\"");
    Wizard wizard(L"Fenro VPN Setup");
    ASSERT_TRUE(wizard.found()) << "no Setup window";
    ASSERT_TRUE(wizard.waitFor(L"Welcome to Fenro VPN Setup"));
    wizard.next();
    ASSERT_TRUE(wizard.waitFor(installFolder)) << "the folder page offers another folder: " << showing(wizard);
    wizard.next();
    ASSERT_TRUE(wizard.waitFor(L"Completing Fenro VPN Setup"));

    EXPECT_EQ(wizard.shows(L"isn't installed on this computer"), c.missing);
    EXPECT_EQ(wizard.control(toWide(FENRO_RUNTIME_PAGE)) != nullptr, c.missing) << "the download page's address";
    HWND run = wizard.control(L"Run Fenro VPN");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(SendMessageW(run, BM_GETCHECK, 0, 0), BST_CHECKED);
    if (!c.run) SendMessageW(run, BM_SETCHECK, BST_UNCHECKED, 0);
    wizard.next();

    EXPECT_EQ(setup.wait(), 0u);
    expectInstalled();
    EXPECT_EQ(exists(noteFile), c.run) << "the program ran from the finish page, or didn't";
  }
}

TEST_F(Package, TheUninstallWizardSaysTheSettingsFileStays) {
  installFresh();
  writeSettings({connected.InstallID});
  const std::string settings = bytesOf(settingsFile);
  std::optional<std::string> command = entryText(L"UninstallString");
  ASSERT_TRUE(command.has_value());

  Started uninstall(toWide(*command));
  Wizard wizard(L"Fenro VPN Uninstall");
  ASSERT_TRUE(wizard.found()) << "no Uninstall window";
  ASSERT_TRUE(wizard.waitFor(L"Uninstall Fenro VPN"));
  wizard.next();
  ASSERT_TRUE(wizard.waitFor(L"Completing Fenro VPN Uninstall"));
  EXPECT_TRUE(wizard.shows(L"Your settings file stays: " + settingsFile)) << "the finish page names the settings file";
  wizard.next();

  EXPECT_EQ(uninstall.wait(), 0u);
  EXPECT_FALSE(exists(installFolder));
  EXPECT_FALSE(exists(shortcut));
  EXPECT_TRUE(bytesOf(settingsFile) == settings);
}

}  // namespace
