/*
 * Has Windows report changes to a registry key, a folder, dial-up connections or IP interfaces
 * through handles the caller can wait on. The calls that ask for notices go through the
 * systemCalls table. The two notice classes end their notice when destroyed.
 */
#include "win32/change_notices.h"

#include "win32/system_calls.h"

namespace {

// AF_UNSPEC: the interfaces of both IPv4 and IPv6.
constexpr USHORT bothFamilies = 0;

// Runs on a thread of the system's, so it does no more than set the event.
void WINAPI interfaceChanged(void* event, void*, int) { SetEvent(static_cast<HANDLE>(event)); }

}  // namespace

WinError noticeKeyChange(const RegistryKey& key, KeyNotice what, HANDLE event) {
  const bool subtree = what == KeyNotice::Subtree;
  const DWORD filter = subtree ? REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET : REG_NOTIFY_CHANGE_NAME;
  // Asynchronous, so it returns at once. One request signals one change: the caller must ask again
  // for the next.
  return WinError{DWORD(systemCalls.notifyKeyChange(key.get(), subtree, filter, event, TRUE))};
}

FolderNotice::FolderNotice(const std::wstring& folder, FolderChanges what)
    : handle_(systemCalls.notifyFolderChange(folder.c_str(), FALSE,
                                             what == FolderChanges::Files
                                                 ? FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE
                                                 : FILE_NOTIFY_CHANGE_DIR_NAME)) {}

FolderNotice::~FolderNotice() {
  if (valid()) FindCloseChangeNotification(handle_);
}

HANDLE rasConnectionEvent() {
  static SystemCalls::RasConnectionNotification askedOf = nullptr;
  static HANDLE event = nullptr;
  // A refusal is remembered too, as a null event, until the table holds another function.
  if (askedOf == systemCalls.notifyRasConnection) return event;
  HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Nothing is remembered here, so the next call tries again.
  if (!fresh) return event;
  if (systemCalls.notifyRasConnection(HRASCONN(INVALID_HANDLE_VALUE), fresh, RASCN_Connection) != ERROR_SUCCESS) {
    CloseHandle(fresh);
    fresh = nullptr;
  }
  askedOf = systemCalls.notifyRasConnection;
  event = fresh;
  return event;
}

IpInterfaceNotice::IpInterfaceNotice(HANDLE event) {
  HANDLE notification = nullptr;
  if (systemCalls.notifyIpInterfaceChange(bothFamilies, interfaceChanged, event, FALSE, &notification) == NO_ERROR) {
    notification_ = notification;
  }
}

IpInterfaceNotice::~IpInterfaceNotice() {
  // Waits for a callback under way, so the event outlives every use of it.
  if (notification_) systemCalls.cancelIpInterfaceChange(notification_);
}
