/*
 * Asks Windows about the process's surroundings and keeps no state between calls. The roaming
 * folder is sought from the shell first and from the environment second, and both answers must
 * pass the same test for an absolute path. Text for standard error falls back to the parent's
 * console.
 */
#include "win32/environment.h"

#include <windows.h>

#include "win32/system_calls.h"
#include "win32/utf16.h"

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A drive's full path (C:\…) or a network or \\?\ path (\\…).
bool isAbsolute(const std::wstring& path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
  // Setting bit 0x20 folds an ASCII capital to its small letter, C (0x43) to c (0x63). "C:file"
  // fails here: its third character is no separator.
  return path.size() >= 3 && path[1] == L':' && isSeparator(path[2]) && ((path[0] | 0x20) >= L'a' && (path[0] | 0x20) <= L'z');
}

std::wstring knownRoamingFolder() {
  wchar_t* folder = nullptr;
  std::wstring path;
  if (SUCCEEDED(systemCalls.knownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &folder)) && folder) {
    path = folder;
  }
  CoTaskMemFree(folder);
  return path;
}

}  // namespace

std::optional<std::wstring> environmentVariable(const wchar_t* name) {
  // This size counts the closing NUL, the second call's result doesn't: 8 characters give 9, then
  // 8.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::string roamingAppDataFolder() {
  std::wstring folder = knownRoamingFolder();
  if (!isAbsolute(folder)) folder = environmentVariable(L"APPDATA").value_or(L"");
  return isAbsolute(folder) ? toUtf8(folder) : std::string();
}

std::wstring executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    // A length equal to the buffer's means a path cut short, so the room doubles, 260 to 520 and
    // on. A failed call gives 0 and thus an empty path.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void writeStandardError(const std::string& line) {
  const std::string text = line + "\r\n";
  DWORD written = 0;
  HANDLE given = GetStdHandle(STD_ERROR_HANDLE);
  if (given && given != INVALID_HANDLE_VALUE && WriteFile(given, text.data(), DWORD(text.size()), &written, nullptr)) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console != INVALID_HANDLE_VALUE) {
    WriteFile(console, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(console);
  }
  // The attach succeeds only for a process without a console; this leaves it without one again.
  FreeConsole();
}
