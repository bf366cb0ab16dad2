#pragma once
// The registry, file, shell folder, WinINet and dial-up calls that the proxy
// switch, the settings file and the watch while connected make, and the
// notification area's, its menu's and the shell's calls that the program's
// presence outside its window makes, through one table of function pointers. The program
// never changes it; a test swaps an entry for a stand-in to reach a failure
// branch or to stand for a Windows it can't run on, with the real system
// call underneath every other entry.

#include <windows.h>

#include <ras.h>
#include <shellapi.h>
#include <shlobj.h>

struct SystemCalls {
  using InternetSetOption = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD length);
  using InternetQueryOption = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD* length);
  using RasEnumEntries = DWORD(WINAPI*)(const wchar_t* reserved, const wchar_t* phoneBook, RASENTRYNAMEW* entries,
                                        DWORD* size, DWORD* count);
  using RasConnectionNotification = DWORD(WINAPI*)(HRASCONN connection, HANDLE event, DWORD flags);
  // iphlpapi.dll's PIPINTERFACE_CHANGE_CALLBACK, with the row and the kind of
  // change left untyped: the watch only needs to hear that something changed.
  using IpInterfaceChanged = void(WINAPI*)(void* context, void* row, int kind);
  using NotifyIpInterfaceChange = DWORD(WINAPI*)(USHORT family, IpInterfaceChanged callback, void* context,
                                                 BOOLEAN initialNotification, HANDLE* notification);
  using CancelChangeNotification = DWORD(WINAPI*)(HANDLE notification);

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
  decltype(&RegNotifyChangeKeyValue) notifyKeyChange = RegNotifyChangeKeyValue;
  decltype(&FindFirstChangeNotificationW) notifyFolderChange = FindFirstChangeNotificationW;
  // The notification area's icon, its menu, and the folder opened in the shell.
  decltype(&Shell_NotifyIconW) notifyIcon = Shell_NotifyIconW;
  decltype(&CreatePopupMenu) createPopupMenu = CreatePopupMenu;
  decltype(&AppendMenuW) appendMenu = AppendMenuW;
  decltype(&TrackPopupMenuEx) trackPopupMenu = TrackPopupMenuEx;
  decltype(&EndMenu) endMenu = EndMenu;
  decltype(&SetMenuDefaultItem) setMenuDefaultItem = SetMenuDefaultItem;
  decltype(&DestroyMenu) destroyMenu = DestroyMenu;
  decltype(&SetForegroundWindow) setForegroundWindow = SetForegroundWindow;
  decltype(&ShellExecuteW) shellExecute = ShellExecuteW;
  // wininet.dll's InternetSetOptionW and InternetQueryOptionW, rasapi32.dll's
  // RasEnumEntriesW and RasConnectionNotificationW, and iphlpapi.dll's
  // NotifyIpInterfaceChange and CancelMibChangeNotify2, looked up by name at
  // their first use; without the library they fail with ERROR_PROC_NOT_FOUND.
  InternetSetOption setInternetOption;
  InternetQueryOption queryInternetOption;
  RasEnumEntries enumRasEntries;
  RasConnectionNotification notifyRasConnection;
  NotifyIpInterfaceChange notifyIpInterfaceChange;
  CancelChangeNotification cancelIpInterfaceChange;

  SystemCalls();
};

// The table every call goes through.
extern SystemCalls systemCalls;
