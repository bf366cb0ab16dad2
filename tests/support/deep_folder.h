#pragma once
// A folder deeper than MAX_PATH for a test, made and removed through the
// \\?\ form of its path, the only one Windows takes at that length.

#include <windows.h>

#include <string>

class DeepFolder {
 public:
  // A chain of new folders inside base whose innermost path is longer than MAX_PATH.
  explicit DeepFolder(const std::wstring& base) : top_(base + L"\\" + std::wstring(60, L'd')) {
    path_ = top_;
    CreateDirectoryW(longForm(path_).c_str(), nullptr);
    while (path_.size() <= MAX_PATH) {
      path_ += L"\\" + std::wstring(60, L'd');
      CreateDirectoryW(longForm(path_).c_str(), nullptr);
    }
  }
  ~DeepFolder() { removeTree(longForm(top_)); }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  // The innermost folder, in the plain form the program is given.
  const std::wstring& path() const { return path_; }

  // A path in its \\?\ form, as test code names files at this depth.
  static std::wstring longForm(const std::wstring& path) { return L"\\\\?\\" + path; }

 private:
  static void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(folder + L"\\" + name);
        } else {
          DeleteFileW((folder + L"\\" + name).c_str());
        }
      } while (FindNextFileW(search, &entry));
      FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
  }

  std::wstring top_, path_;
};
