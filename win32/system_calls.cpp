/*
 * Supplies the table entries whose functions live in DLLs loaded on demand. A call through such an
 * entry lands in a forwarder here, which finds the real function through its library's accessor,
 * keeps the pointer in a static and passes the arguments on unchanged. Building the table
 * therefore loads none of these libraries. A lookup that finds nothing is kept too, so later calls
 * fail the same way without trying again.
 */
#include "win32/system_calls.h"

#include "win32/library.h"

namespace {

// Loaded at the first call and kept for the life of the process, so that a
// change doesn't pay for loading the library again.
const Library& wininet() {
  static const Library library(L"wininet.dll");
  return library;
}
const Library& rasapi32() {
  static const Library library(L"rasapi32.dll");
  return library;
}
const Library& iphlpapi() {
  static const Library library(L"iphlpapi.dll");
  return library;
}

BOOL WINAPI setInternetOption(void* internet, DWORD option, void* buffer, DWORD length) {
  static const auto real = wininet().function<SystemCalls::InternetSetOption>("InternetSetOptionW");
  // A BOOL result can't carry the reason, so it is left where GetLastError finds it, as a failing
  // WinINet call does.
  if (!real) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return real(internet, option, buffer, length);
}

BOOL WINAPI queryInternetOption(void* internet, DWORD option, void* buffer, DWORD* length) {
  static const auto real = wininet().function<SystemCalls::InternetQueryOption>("InternetQueryOptionW");
  if (!real) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return real(internet, option, buffer, length);
}

DWORD WINAPI enumRasEntries(const wchar_t* reserved, const wchar_t* phoneBook, RASENTRYNAMEW* entries, DWORD* size,
                            DWORD* count) {
  static const auto real = rasapi32().function<SystemCalls::RasEnumEntries>("RasEnumEntriesW");
  // RAS calls return their error code directly, so a missing function is reported in the result,
  // not through the last error.
  return real ? real(reserved, phoneBook, entries, size, count) : DWORD(ERROR_PROC_NOT_FOUND);
}

DWORD WINAPI notifyRasConnection(HRASCONN connection, HANDLE event, DWORD flags) {
  static const auto real = rasapi32().function<SystemCalls::RasConnectionNotification>("RasConnectionNotificationW");
  return real ? real(connection, event, flags) : DWORD(ERROR_PROC_NOT_FOUND);
}

DWORD WINAPI notifyIpInterfaceChange(USHORT family, SystemCalls::IpInterfaceChanged callback, void* context,
                                     BOOLEAN initialNotification, HANDLE* notification) {
  static const auto real = iphlpapi().function<SystemCalls::NotifyIpInterfaceChange>("NotifyIpInterfaceChange");
  return real ? real(family, callback, context, initialNotification, notification) : DWORD(ERROR_PROC_NOT_FOUND);
}

DWORD WINAPI cancelIpInterfaceChange(HANDLE notification) {
  static const auto real = iphlpapi().function<SystemCalls::CancelChangeNotification>("CancelMibChangeNotify2");
  return real ? real(notification) : DWORD(ERROR_PROC_NOT_FOUND);
}

}  // namespace

// The :: picks the forwarders above; without it each name would mean the member being initialized,
// which would then be copied from itself.
SystemCalls::SystemCalls()
    : setInternetOption(::setInternetOption),
      queryInternetOption(::queryInternetOption),
      enumRasEntries(::enumRasEntries),
      notifyRasConnection(::notifyRasConnection),
      notifyIpInterfaceChange(::notifyIpInterfaceChange),
      cancelIpInterfaceChange(::cancelIpInterfaceChange) {}

SystemCalls systemCalls;
