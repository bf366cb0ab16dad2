#pragma once
// The registry and file calls that the proxy switch and the settings file
// make, through one table of function pointers. The program never changes it;
// a test swaps one entry for a failing stand-in to reach a failure branch,
// with the real system call underneath every other entry.

#include <windows.h>

struct SystemCalls {
  decltype(&RegOpenKeyExW) openKey = RegOpenKeyExW;
  decltype(&RegQueryValueExW) queryValue = RegQueryValueExW;
  decltype(&RegSetValueExW) setValue = RegSetValueExW;
  decltype(&CreateFileW) createFile = CreateFileW;
  decltype(&ReadFile) readFile = ReadFile;
  decltype(&WriteFile) writeFile = WriteFile;
  decltype(&FlushFileBuffers) flushFile = FlushFileBuffers;
  decltype(&MoveFileExW) moveFile = MoveFileExW;
  decltype(&DeleteFileW) deleteFile = DeleteFileW;
};

// The table every call goes through.
extern SystemCalls systemCalls;
