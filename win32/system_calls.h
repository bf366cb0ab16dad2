#pragma once
// The registry, file, shell folder, WinINet and dial-up calls that the proxy
// switch and the settings file make, through one table of function pointers. The program
// never changes it; a test swaps an entry for a stand-in to reach a failure
// branch or to stand for a Windows it can't run on, with the real system
// call underneath every other entry.

#include <windows.h>

#include <ras.h>
#include <shlobj.h>

struct SystemCalls {
  using InternetSetOption = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD length);
  using InternetQueryOption = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD* length);
  using RasEnumEntries = DWORD(WINAPI*)(const wchar_t* reserved, const wchar_t* phoneBook, RASENTRYNAMEW* entries,
                                        DWORD* size, DWORD* count);

  decltype(&RegOpenKeyExW) openKey = RegOpenKeyExW;
  decltype(&RegCreateKeyExW) createKey = RegCreateKeyExW;
  decltype(&RegQueryValueExW) queryValue = RegQueryValueExW;
  decltype(&RegSetValueExW) setValue = RegSetValueExW;
  decltype(&RegDeleteValueW) deleteValue = RegDeleteValueW;
  decltype(&CreateFileW) createFile = CreateFileW;
  decltype(&ReadFile) readFile = ReadFile;
  decltype(&WriteFile) writeFile = WriteFile;
  decltype(&FlushFileBuffers) flushFile = FlushFileBuffers;
  decltype(&MoveFileExW) moveFile = MoveFileExW;
  decltype(&DeleteFileW) deleteFile = DeleteFileW;
  decltype(&CreateDirectoryW) createDirectory = CreateDirectoryW;
  decltype(&GetFileAttributesW) fileAttributes = GetFileAttributesW;
  decltype(&SHGetKnownFolderPath) knownFolderPath = SHGetKnownFolderPath;
  // wininet.dll's InternetSetOptionW and InternetQueryOptionW and rasapi32.dll's
  // RasEnumEntriesW, looked up by name at their first use; without the library
  // they fail with ERROR_PROC_NOT_FOUND.
  InternetSetOption setInternetOption;
  InternetQueryOption queryInternetOption;
  RasEnumEntries enumRasEntries;

  SystemCalls();
};

// The table every call goes through.
extern SystemCalls systemCalls;
