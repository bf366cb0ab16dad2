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

BOOL WINAPI setInternetOption(void* internet, DWORD option, void* buffer, DWORD length) {
  static const auto real = wininet().function<SystemCalls::InternetSetOption>("InternetSetOptionW");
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
  return real ? real(reserved, phoneBook, entries, size, count) : DWORD(ERROR_PROC_NOT_FOUND);
}

}  // namespace

SystemCalls::SystemCalls()
    : setInternetOption(::setInternetOption), queryInternetOption(::queryInternetOption), enumRasEntries(::enumRasEntries) {}

SystemCalls systemCalls;
