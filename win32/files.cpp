#include "win32/files.h"

#include <windows.h>

#include <algorithm>
#include <initializer_list>

#include "win32/environment.h"
#include "win32/system_calls.h"
#include "win32/utf16.h"

namespace {

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  bool close() {
    bool closed = !valid() || CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

WinError lastError() { return WinError{GetLastError()}; }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Windows takes a path of MAX_PATH - 12 characters or more (the most a folder's
// may have) only in its \\?\ form, which must be absolute with backslashes only.
std::wstring systemPath(const std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.starts_with(L"\\\\?\\")) return path;
  std::wstring full(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
  DWORD length = full.empty() ? 0 : GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return path;
  full.resize(length);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring systemPath(const std::string& path) { return systemPath(toWide(path)); }

bool isBusy(WinError error) {
  return error.code == ERROR_SHARING_VIOLATION || error.code == ERROR_LOCK_VIOLATION || error.code == ERROR_ACCESS_DENIED;
}

// Another program has the file open: an open that shares nothing meets its handle.
bool isHeld(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return false;
}

// Runs the attempt until it succeeds, fails for another reason than a busy
// file, or has been paused for the longest time. A file that stayed busy is
// reported as a sharing violation, whatever the last attempt met: a rename
// over a file that another program holds meets "access denied". The time
// paused is added to *paused.
template <class Attempt>
WinError retryWhileBusy(std::initializer_list<const std::wstring*> files, Attempt attempt,
                        Patience patience = Patience::WaitOutHolds, uint32_t* paused = nullptr) {
  constexpr DWORD pauseGrowth = 25;
  const DWORD longestPause = patience == Patience::OneAttempt ? 0 : 300;
  bool metHold = false;
  for (DWORD pause = pauseGrowth;; pause += pauseGrowth) {
    WinError error = attempt();
    if (!isBusy(error)) return error;
    metHold = metHold || error.code != ERROR_ACCESS_DENIED;
    if (pause > longestPause) {
      for (const std::wstring* file : files) metHold = metHold || isHeld(*file);
      return metHold ? WinError{ERROR_SHARING_VIOLATION} : error;
    }
    Sleep(pause);
    if (paused) *paused += pause;
  }
}

WinError writeAll(HANDLE file, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    DWORD chunk = DWORD(std::min<size_t>(bytes.size() - written, 1u << 20));
    DWORD done = 0;
    if (!systemCalls.writeFile(file, bytes.data() + written, chunk, &done, nullptr)) return lastError();
    if (done == 0) return WinError{ERROR_WRITE_FAULT};
    written += done;
  }
  return {};
}

WinError readOnce(const std::wstring& path, std::string& content) {
  FileHandle file(systemCalls.createFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return lastError();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD done = 0;
    if (!systemCalls.readFile(file.get(), buffer, sizeof buffer, &done, nullptr)) return lastError();
    if (done == 0) break;
    bytes.append(buffer, done);
  }
  content = std::move(bytes);
  return {};
}

WinError replaceOnce(const std::wstring& target, const std::wstring& temporary, const std::string& bytes) {
  FileHandle file(systemCalls.createFile(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return lastError();
  WinError error = writeAll(file.get(), bytes);
  if (!error && !systemCalls.flushFile(file.get())) error = lastError();
  if (!file.close() && !error) error = lastError();
  if (!error && !systemCalls.moveFile(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = lastError();
  }
  return error;
}

// A file that is gone already counts as removed.
WinError removeOnce(const std::wstring& path) {
  if (systemCalls.deleteFile(path.c_str())) return {};
  WinError error = lastError();
  return isMissingFile(error) ? WinError{} : error;
}

}  // namespace

std::string temporaryFolder() {
  std::wstring folder(GetTempPathW(0, nullptr), L'\0');
  DWORD length = folder.empty() ? 0 : GetTempPathW(DWORD(folder.size()), folder.data());
  if (length > 0 && length < folder.size()) return toUtf8(std::wstring_view(folder.data(), length));
  // GetTempPathW gives no folder longer than MAX_PATH (Wine's fails outright):
  // a longer one comes from the first of the variables it reads, in its order.
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    std::wstring value = environmentVariable(name).value_or(L"");
    if (!value.empty()) return toUtf8(isSeparator(value.back()) ? value : value + L"\\");
  }
  return std::string();
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + "\\" + name;
}

bool makeFolders(const std::string& path) {
  std::wstring wide = toWide(path);
  // Create each ancestor in turn; the ones that exist already fail harmlessly.
  for (size_t i = 1; i < wide.size(); ++i) {
    if (isSeparator(wide[i]) && !isSeparator(wide[i - 1]) && wide[i - 1] != L':') {
      systemCalls.createDirectory(systemPath(wide.substr(0, i)).c_str(), nullptr);
    }
  }
  systemCalls.createDirectory(systemPath(wide).c_str(), nullptr);
  DWORD attributes = systemCalls.fileAttributes(systemPath(wide).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

WinError readWholeFile(const std::string& path, std::string& content, Patience patience) {
  std::wstring file = systemPath(path);
  return retryWhileBusy({&file}, [&] { return readOnce(file, content); }, patience);
}

WinError replaceFileContent(const std::string& path, const std::string& bytes, Patience patience, uint32_t* waited) {
  std::wstring target = systemPath(path), temporary = systemPath(path + ".tmp");
  WinError error = retryWhileBusy(
      {&target, &temporary}, [&] { return replaceOnce(target, temporary, bytes); }, patience, waited);
  // A scanner that opened the temporary file just written holds up its removal too.
  if (error) retryWhileBusy({&temporary}, [&] { return removeOnce(temporary); }, patience, waited);
  return error;
}

WinError renameFile(const std::string& from, const std::string& to) {
  std::wstring source = systemPath(from), destination = systemPath(to);
  return retryWhileBusy({&source, &destination}, [&] {
    return systemCalls.moveFile(source.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH) ? WinError{} : lastError();
  });
}

bool isMissingFile(WinError error) { return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND; }

bool isNameTaken(WinError error) { return error.code == ERROR_ALREADY_EXISTS || error.code == ERROR_FILE_EXISTS; }

bool isInUse(WinError error) { return error.code == ERROR_SHARING_VIOLATION || error.code == ERROR_LOCK_VIOLATION; }
