// Asks WinINet, in a process of the tests' own, what proxy the current user's
// LAN connection has, as every program that follows WinINet sees it, and
// prints it as one JSON line: {"flags": N, "server": "...", "bypass": "...",
// "script": "..."}, flags as PROXY_TYPE_* bits. Ends with 1 when WinINet
// doesn't answer.
#include <windows.h>

#include <wininet.h>

#include <cstdio>
#include <string>

namespace {

// A text as a JSON string, every character outside printable ASCII as a \u escape.
std::string json(const wchar_t* text) {
  std::string out = "\"";
  for (const wchar_t* c = text ? text : L""; *c; ++c) {
    char unit[8];
    if (*c >= 0x20 && *c < 0x7f && *c != L'"' && *c != L'\\') {
      out += char(*c);
    } else {
      std::snprintf(unit, sizeof unit, "\\u%04x", unsigned(*c));
      out += unit;
    }
  }
  GlobalFree(const_cast<wchar_t*>(text));
  return out + "\"";
}

}  // namespace

int main() {
  INTERNET_PER_CONN_OPTIONW options[4] = {{INTERNET_PER_CONN_FLAGS}, {INTERNET_PER_CONN_PROXY_SERVER},
                                          {INTERNET_PER_CONN_PROXY_BYPASS}, {INTERNET_PER_CONN_AUTOCONFIG_URL}};
  INTERNET_PER_CONN_OPTION_LISTW list{sizeof list, nullptr, 4, 0, options};
  DWORD size = sizeof list;
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    std::fprintf(stderr, "InternetQueryOptionW failed: %lu\n", GetLastError());
    return 1;
  }
  std::string server = json(options[1].Value.pszValue), bypass = json(options[2].Value.pszValue),
              script = json(options[3].Value.pszValue);
  std::printf("{\"flags\": %lu, \"server\": %s, \"bypass\": %s, \"script\": %s}\n", options[0].Value.dwValue,
              server.c_str(), bypass.c_str(), script.c_str());
  return 0;
}
