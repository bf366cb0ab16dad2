#include "win32/log_file.h"

#include <windows.h>

#include <cstdio>

#include "names/program_names.h"
#include "win32/environment.h"
#include "win32/files.h"
#include "win32/system_calls.h"
#include "win32/utf16.h"

namespace {

// Longer lines are cut, so that no one line takes much of the file.
constexpr size_t longestLine = 1024;

// The time now, UTC, to the millisecond: 2026-12-19T05:43:08.123Z.
std::string timeNow() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  char text[32];
  snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
           now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

// The line as one line of the file: control characters become spaces, and a
// line cut short is cut where a character starts.
std::string oneLine(std::string_view line) {
  if (line.size() > longestLine) {
    size_t end = longestLine;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line = line.substr(0, end);
  }
  std::string text(line);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// Appends only, so that two processes' lines don't overwrite each other, and
// shares everything, so that the user can read the file while it is written.
HANDLE openForAppending(const std::wstring& path) {
  return systemCalls.createFile(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string folderOf(const std::string& path) {
  size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

std::string programLogPath() {
  std::string folder = programLogFolder();
  return folder.empty() ? std::string() : joinPath(folder, "fenro.log");
}

}  // namespace

std::string programLogFolder() {
  std::string local = toUtf8(environmentVariable(L"LOCALAPPDATA").value_or(L""));
  return local.empty() ? std::string() : joinPath(local, settingsFolderName);
}

LogFile::LogFile(std::string path, uint64_t limit) : path_(std::move(path)), limit_(limit) {}

void LogFile::add(std::string_view line) {
  if (path_.empty()) return;
  DWORD lastError = GetLastError();
  std::string text = timeNow() + " " + oneLine(line) + "\r\n";
  std::wstring path = toWide(path_);

  std::lock_guard<std::mutex> lock(mutex_);
  HANDLE file = openForAppending(path);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && makeFolders(folderOf(path_))) {
    file = openForAppending(path);
  }
  LARGE_INTEGER size{};
  if (file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      uint64_t(size.QuadPart) + text.size() > limit_) {
    // A full file that can't become the older one takes no more lines.
    CloseHandle(file);
    bool moved = systemCalls.moveFile(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    file = moved ? openForAppending(path) : INVALID_HANDLE_VALUE;
  }
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    systemCalls.writeFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
  }
  SetLastError(lastError);
}

void logLine(std::string_view line) {
  static LogFile log(programLogPath(), programLogLimit);
  log.add(line);
}
