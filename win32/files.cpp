#include "win32/files.h"

#include <windows.h>

#include <algorithm>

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

// The error of the call that just failed; never success, even from a call that set none.
WinError lastError() {
  DWORD code = GetLastError();
  return WinError{code ? code : DWORD(ERROR_GEN_FAILURE)};
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool writeAll(HANDLE file, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    DWORD chunk = DWORD(std::min<size_t>(bytes.size() - written, 1u << 20));
    DWORD done = 0;
    if (!systemCalls.writeFile(file, bytes.data() + written, chunk, &done, nullptr) || done == 0) return false;
    written += done;
  }
  return true;
}

}  // namespace

std::string temporaryFolder() {
  wchar_t folder[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  return length && length <= MAX_PATH ? toUtf8(std::wstring_view(folder, length)) : std::string();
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
      CreateDirectoryW(wide.substr(0, i).c_str(), nullptr);
    }
  }
  CreateDirectoryW(wide.c_str(), nullptr);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> readWholeFile(const std::string& path) {
  FileHandle file(systemCalls.createFile(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD done = 0;
    if (!systemCalls.readFile(file.get(), buffer, sizeof buffer, &done, nullptr)) return std::nullopt;
    if (done == 0) return content;
    content.append(buffer, done);
  }
}

WinError replaceFileContent(const std::string& path, const std::string& bytes) {
  std::wstring target = toWide(path);
  std::wstring temporary = target + L".tmp";
  FileHandle file(systemCalls.createFile(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return lastError();
  bool written = writeAll(file.get(), bytes) && systemCalls.flushFile(file.get());
  WinError error = written ? WinError{} : lastError();
  if (!file.close() && !error) error = lastError();
  if (!error &&
      !systemCalls.moveFile(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = lastError();
  }
  if (error) DeleteFileW(temporary.c_str());
  return error;
}

bool renameFile(const std::string& from, const std::string& to) {
  return systemCalls.moveFile(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}
