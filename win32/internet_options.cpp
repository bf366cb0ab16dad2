/*
 * Reads and writes one connection's proxy options through WinINet, converting between its UTF-16
 * texts and the program's UTF-8. Queries and settings both fill a list of four options and hang it
 * on a request that names the connection, with null standing for the LAN. The phone book gives the
 * names of the other connections, and the notifications are a separate step that setting the
 * options doesn't take.
 */
#include "win32/internet_options.h"

#include <windows.h>

#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include "win32/system_calls.h"
#include "win32/utf16.h"

namespace {

// A text WinINet hands back, freed as it asks, as UTF-8.
std::string takeText(wchar_t* text) {
  if (!text) return {};
  std::string utf8 = toUtf8(text);
  GlobalFree(text);
  return utf8;
}

// The list's order ties each request to its answer: flags, server, bypass, script. WinINet writes
// the answers into the same array, and the texts among them are allocated for the caller, so each
// passes through takeText once. On failure options stays as it was.
WinError queryWith(const std::wstring& connection, DWORD flagsOption, ConnectionOptions& options) {
  INTERNET_PER_CONN_OPTIONW list[4] = {};
  list[0].dwOption = flagsOption;
  list[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  list[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  list[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW request{sizeof request};
  request.pszConnection = connection.empty() ? nullptr : const_cast<wchar_t*>(connection.c_str());
  request.dwOptionCount = 4;
  request.pOptions = list;
  DWORD size = sizeof request;
  if (!systemCalls.queryInternetOption(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &request, &size)) {
    return WinError{GetLastError()};
  }
  options.flags = list[0].Value.dwValue;
  options.server = takeText(list[1].Value.pszValue);
  options.bypass = takeText(list[2].Value.pszValue);
  options.script = takeText(list[3].Value.pszValue);
  return {};
}

}  // namespace

WinError queryConnectionOptions(const std::string& connection, Flags which, ConnectionOptions& options) {
  const std::wstring name = toWide(connection);
  if (which == Flags::AsUserSet) {
    WinError error = queryWith(name, INTERNET_PER_CONN_FLAGS_UI, options);
    // Only a refusal of the option itself leads on to the plain flags. Success and other errors
    // are final, so a real failure isn't hidden by a second query.
    if (error.code != ERROR_INVALID_PARAMETER) return error;
  }
  return queryWith(name, INTERNET_PER_CONN_FLAGS, options);
}

WinError setConnectionOptions(const std::string& connection, const ConnectionOptions& options, bool withScript) {
  const std::wstring name = toWide(connection), server = toWide(options.server), bypass = toWide(options.bypass),
                     script = toWide(options.script);
  // An unset option goes as no text, which WinINet takes as "none".
  auto text = [](const std::wstring& value) { return value.empty() ? nullptr : const_cast<wchar_t*>(value.c_str()); };
  // The list holds bare pointers into the wide strings above, which therefore have to live until
  // the call returns.
  INTERNET_PER_CONN_OPTIONW list[4] = {};
  list[0].dwOption = INTERNET_PER_CONN_FLAGS;
  list[0].Value.dwValue = options.flags;
  list[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  list[1].Value.pszValue = text(server);
  list[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  list[2].Value.pszValue = text(bypass);
  list[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  list[3].Value.pszValue = text(script);
  INTERNET_PER_CONN_OPTION_LISTW request{sizeof request};
  request.pszConnection = text(name);
  // The script stands last so that a count of 3 leaves it out, and the connection keeps the script
  // URL it has. With a count of 4, an empty script clears it.
  request.dwOptionCount = withScript ? 4 : 3;
  request.pOptions = list;
  if (!systemCalls.setInternetOption(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &request, sizeof request)) {
    return WinError{GetLastError()};
  }
  return {};
}

std::vector<std::string> dialUpEntries() {
  std::vector<RASENTRYNAMEW> entries(1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Windows reads dwSize to learn the structure's version. Entries added by a resize start
    // zeroed, so it is set again on each pass.
    for (RASENTRYNAMEW& entry : entries) entry.dwSize = sizeof entry;
    DWORD size = DWORD(entries.size() * sizeof entries[0]), count = 0;
    DWORD status = systemCalls.enumRasEntries(nullptr, nullptr, entries.data(), &size, &count);
    if (status == ERROR_BUFFER_TOO_SMALL) {  // the phone book names more entries than there is room for
      // size now holds the bytes needed. Room for three entries becomes four, the spare one
      // allowing for an entry added before the next call; a phone book that outgrows the room
      // three times gives no names.
      entries.resize(size / sizeof entries[0] + 1);
      continue;
    }
    std::vector<std::string> names;
    if (status != ERROR_SUCCESS) return names;
    for (DWORD i = 0; i < count && i < entries.size(); ++i) names.push_back(toUtf8(entries[i].szEntryName));
    return names;
  }
  return {};
}

void notifyProxyChanged() {
  systemCalls.setInternetOption(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  systemCalls.setInternetOption(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  systemCalls.setInternetOption(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0);
}
