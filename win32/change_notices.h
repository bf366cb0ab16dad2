#pragma once
// Windows' notices of change, each as an event of the caller's that Windows
// signals: a registry key's, a folder's, a new dial-up or VPN connection's
// and a network interface's. Through the system-call table, so a test can stand for what
// its Windows can't show.

#include <windows.h>

#include <string>

#include "win32/error.h"
#include "win32/registry.h"

// What a key's notice covers: the key's values and subkeys, its whole
// subtree; or only subkeys made or deleted directly below it.
enum class KeyNotice { Subtree, NewSubkeys };

// Signals event once, at the next such change or when the key is deleted; a
// key that still exists is asked again for the next one. The notice belongs
// to the calling thread and ends with it.
WinError noticeKeyChange(const RegistryKey& key, KeyNotice what, HANDLE event);

// What a folder's notice covers: the names and contents of its files, or
// only folders made or deleted directly in it.
enum class FolderChanges { Files, Subfolders };

// A folder's notice, signalled at every such change until it goes; invalid
// where the folder can't be watched.
class FolderNotice {
 public:
  FolderNotice(const std::wstring& folder, FolderChanges what);
  ~FolderNotice();
  FolderNotice(const FolderNotice&) = delete;
  FolderNotice& operator=(const FolderNotice&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// An auto-reset event signalled whenever a dial-up, PPPoE or VPN connection
// is made; null where Windows has no such notice (Wine's rasapi32). Windows
// gives no way to withdraw the request, so the process makes one and keeps
// it; a table entry swapped for a stand-in gets one of its own.
HANDLE rasConnectionEvent();

// While it lives, event is signalled at every change of a network interface
// (an address, a link coming up or going down). Where Windows refuses it,
// nothing is signalled.
class IpInterfaceNotice {
 public:
  explicit IpInterfaceNotice(HANDLE event);
  ~IpInterfaceNotice();
  IpInterfaceNotice(const IpInterfaceNotice&) = delete;
  IpInterfaceNotice& operator=(const IpInterfaceNotice&) = delete;

 private:
  HANDLE notification_ = nullptr;
};
