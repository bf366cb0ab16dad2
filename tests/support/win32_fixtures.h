#pragma once
// Test fixtures that set up the real thing and put it back: a fresh roaming
// AppData folder, a current user of the test's own for the Internet
// Settings, so that a test never touches the developer's own settings, and
// programs started with folders of the test's own.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "names/program_names.h"
#include "settings/config.h"
#include "shell/runtime_names.h"
#include "tests/support/system_call_override.h"
#include "tests/support/temp_folder.h"

// A new empty folder under the temporary folder that is this process's
// roaming folder while the object lives: the known-folder lookup gives it and
// APPDATA names it. Both come back as they were and the folder is removed
// afterwards. (The user's real roaming folder is shared by every test in the
// prefix; child programs of the tests' own take theirs from APPDATA, see
// roamingFolderFromAppData.)
class TempAppData {
 public:
  TempAppData();
  ~TempAppData();
  TempAppData(const TempAppData&) = delete;
  TempAppData& operator=(const TempAppData&) = delete;

  const std::string& folder() const { return folder_; }
  std::string settingsFile() const { return folder_ + "\\" + settingsFolderName + "\\config.json"; }
  // The roaming folder is another folder from now on, for the lookup and APPDATA.
  void moveTo(const std::wstring& folder);
  // What the known-folder lookup gives from now on, whatever it is; nothing: it fails.
  void shellGives(const std::optional<std::wstring>& folder);
  // The record the settings file holds now; zero-valued when it can't be read.
  Config storedConfig() const;

 private:
  TempFolder temp_;
  std::string folder_;
  std::optional<std::wstring> previous_;
  std::optional<std::wstring> previousKnown_;
  OverrideSystemCall<decltype(SystemCalls::knownFolderPath)> knownFolder_;
};

// For the tests' own child programs: the known-folder lookup fails, so the
// roaming folder is the one APPDATA names, as the test that started them set it.
void roamingFolderFromAppData();

// Sets the current user's roaming folder as the shell finds it (the User Shell
// Folders value, which the known-folder lookup reads), for the programs a test
// starts; the value it had comes back as the test program ends. A relative
// folder leaves the shell with none to give. The tests that do this in one
// prefix hold its roaming-folder lock.
void setUserRoamingFolder(const std::wstring& folder);

// The registry's copy of the settings file at that path, as its text; nothing
// when there is none. Set to a text, or removed with nothing.
std::optional<std::string> settingsCopy(const std::string& file);
void setSettingsCopy(const std::string& file, const std::optional<std::string>& text);

// A registry value as stored: its type and raw bytes, or absent.
struct RawValue {
  bool present = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// The stored form of a text (with its terminating NUL) and of a REG_DWORD.
RawValue storedText(const std::wstring& value, DWORD type = REG_SZ);
RawValue storedDword(DWORD value);

RawValue readRaw(const wchar_t* name);
void writeRaw(const wchar_t* name, const RawValue& value);
void deleteValue(const wchar_t* name);
void setDwordValue(const wchar_t* name, DWORD value);
void setTextValue(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ);
std::optional<DWORD> dwordValue(const wchar_t* name);  // only a REG_DWORD
std::optional<std::wstring> textValue(const wchar_t* name);  // only a REG_SZ

// Saves ProxyEnable, ProxyServer and ProxyOverride of the current user's
// Internet Settings and writes them back, as they were, when it goes: for
// tests of a child program, which the redirection below doesn't reach.
class SavedInternetSettings {
 public:
  SavedInternetSettings();
  ~SavedInternetSettings();
  SavedInternetSettings(const SavedInternetSettings&) = delete;
  SavedInternetSettings& operator=(const SavedInternetSettings&) = delete;

 private:
  RawValue enable_, server_, override_;
};

// While it lives, HKEY_CURRENT_USER of this process is a key of the test's
// own holding an empty Internet Settings key and an empty key for the settings
// copies; the key is removed afterwards.
class TestCurrentUser {
 public:
  TestCurrentUser();
  ~TestCurrentUser();
  TestCurrentUser(const TestCurrentUser&) = delete;
  TestCurrentUser& operator=(const TestCurrentUser&) = delete;

  // The key HKEY_CURRENT_USER stands for now; null for the real one.
  static HKEY active();

  // This user's key below the real HKEY_CURRENT_USER, for a child process,
  // which doesn't inherit the redirection, to redirect itself to.
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
  HKEY previous_ = nullptr;
};

// Creates the browser control's runtime registration (runtimeRegistrationKey)
// under root, in the given registry view, with its folder value set to
// folder, or without the value.
void registerRuntime(HKEY root, REGSAM view, const std::optional<std::wstring>& folder);

// Where a runtime registered with that folder has the control's library.
std::wstring runtimeLibraryIn(const std::wstring& folder);

// While it lives, no process may set values in the current user's Internet
// Settings key: its access list denies it to everyone. The list comes back as
// it was afterwards.
class LockedInternetSettings {
 public:
  LockedInternetSettings();
  ~LockedInternetSettings();
  LockedInternetSettings(const LockedInternetSettings&) = delete;
  LockedInternetSettings& operator=(const LockedInternetSettings&) = delete;

 private:
  std::vector<BYTE> previous_;  // the key's own security descriptor
};

// While it lives, HKEY_CURRENT_USER of this process points at an empty key, so
// the Internet Settings key can't be opened; then back to what it was.
class HiddenCurrentUser {
 public:
  HiddenCurrentUser();
  ~HiddenCurrentUser();
  HiddenCurrentUser(const HiddenCurrentUser&) = delete;
  HiddenCurrentUser& operator=(const HiddenCurrentUser&) = delete;

 private:
  HKEY empty_ = nullptr;
};

// The build names its files by Unix path; Wine shows the Unix root as drive Z:.
std::wstring windowsPath(std::string_view unixPath);

std::string readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// How a child program starts, besides its folders.
struct ChildOptions {
  const wchar_t* desktop = nullptr;       // the desktop it runs on by name; null: this process's
  std::wstring arguments;                 // its command line after its own path
  bool withAppData = true;                // APPDATA names the AppData folder, else it is unset
  bool withRoamingFolder = true;          // the user's roaming folder is the AppData folder, else there is none
  std::vector<std::wstring> environment;  // further NAME=value entries, replacing inherited ones
  HANDLE standardError = nullptr;         // an inheritable handle it gets as its standard error; null: none
};

// A program started with APPDATA, TEMP and TMP naming folders of the test's
// own, in a working folder; ended by force if it is still running when the
// object goes. The user's roaming folder is set to the AppData folder first
// (setUserRoamingFolder).
class ChildProgram {
 public:
  ChildProgram(const std::wstring& exe, const std::wstring& appData, const std::wstring& temp,
               const std::wstring& working, const ChildOptions& options = {});
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return process_.hProcess != nullptr; }
  DWORD id() const { return process_.dwProcessId; }
  // Its exit status once it has ended, waiting up to timeoutMs; nothing while it still runs.
  std::optional<DWORD> exitStatus(DWORD timeoutMs) const;

 private:
  PROCESS_INFORMATION process_{};
};
