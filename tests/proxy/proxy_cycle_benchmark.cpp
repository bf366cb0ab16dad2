// Times switch-on plus restore cycles under the real registry and WinINet,
// side by side with a floor: the same policy and value reads, the read before
// each write, registry writes, WinINet per-connection queries and writes,
// notifications, the look at what is in force that ends each step, and the
// two saves the design needs (the settings file flushed and renamed, its
// registry copies left to the registry's lazy flush), made directly, with
// nothing around them.
// Not a test: run it by hand and read the figures.
#include <windows.h>

#include <ras.h>
#include <wininet.h>

#include <algorithm>
#include <initializer_list>
#include <cstdio>
#include <string>

#include "proxy/proxy.h"
#include "settings/settings.h"
#include "tests/support/win32_fixtures.h"
#include "win32/files.h"
#include "win32/library.h"
#include "win32/utf16.h"

namespace {

// What one cycle of the switch costs the system at the least.
class Floor {
 public:
  Floor(const std::string& file, std::string bytes)
      : file_(toWide(file)), temporary_(file_ + L".tmp"), bytes_(std::move(bytes)) {
    RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_);
    setOption_ = wininet_.function<InternetSetOption>("InternetSetOptionW");
    queryOption_ = wininet_.function<InternetQueryOption>("InternetQueryOptionW");
    enumEntries_ = rasapi32_.function<RasEnumEntries>("RasEnumEntriesW");
  }
  ~Floor() { RegCloseKey(key_); }

  // The two saves the design needs, the read before each write, and the look
  // at what is in force that ends each step.
  void cycle() const {
    readUserSetting();
    save();  // the user's setting reaches the disk before the first write
    readValues({L"ProxyEnable", L"ProxyServer"});
    writeDword(L"ProxyEnable", 1);
    readValues({L"ProxyEnable", L"ProxyServer"});
    writeText(L"ProxyServer", L"10.0.0.5:81");
    readValues({L"ProxyOverride"});
    writeText(L"ProxyOverride", L"localhost;127.0.0.1;<local>");
    readValues({L"AutoConfigURL"});
    RegDeleteValueW(key_, L"AutoConfigURL");
    queryUserSet();
    setConnection(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"10.0.0.5:81", L"localhost;127.0.0.1;<local>", false);
    notify();
    lookAtWhatIsInForce();
    queryConnection(INTERNET_PER_CONN_FLAGS);  // the read-back
    lookAtWhatIsInForce();  // the restore's
    queryUserSet();
    setConnection(PROXY_TYPE_DIRECT, nullptr, nullptr, true);
    readValues({L"ProxyEnable", L"ProxyServer"});
    writeText(L"ProxyServer", L"10.0.0.9:80");
    readValues({L"ProxyOverride"});
    RegDeleteValueW(key_, L"ProxyOverride");
    readValues({L"AutoConfigURL"});
    RegDeleteValueW(key_, L"AutoConfigURL");
    readValues({L"ProxyEnable", L"ProxyServer"});
    writeDword(L"ProxyEnable", 0);
    notify();
    save();  // the restore is done
  }

 private:
  using InternetSetOption = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD length);
  using InternetQueryOption = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD* length);
  using RasEnumEntries = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, RASENTRYNAMEW*, DWORD*, DWORD*);

  // The policy values, the four legacy values, the dial-up entries and the
  // LAN connection's options.
  void readUserSetting() const {
    const std::pair<HKEY, const wchar_t*> policies[] = {
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"},
        {HKEY_CURRENT_USER, L"Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel"},
        {HKEY_LOCAL_MACHINE, L"Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel"},
    };
    for (auto [root, path] : policies) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) RegCloseKey(key);
    }
    for (const wchar_t* name : {L"ProxyServer", L"ProxyOverride", L"AutoConfigURL", L"ProxyEnable"}) readValue(name);
    RASENTRYNAMEW entry{sizeof entry};
    DWORD size = sizeof entry, count = 0;
    if (enumEntries_) enumEntries_(nullptr, nullptr, &entry, &size, &count);
    if (!queryConnection(INTERNET_PER_CONN_FLAGS_UI)) queryConnection(INTERNET_PER_CONN_FLAGS);
  }
  void readValues(std::initializer_list<const wchar_t*> names) const {
    for (const wchar_t* name : names) readValue(name);
  }
  void queryUserSet() const {
    if (!queryConnection(INTERNET_PER_CONN_FLAGS_UI)) queryConnection(INTERNET_PER_CONN_FLAGS);
  }
  // Each legacy value and the LAN connection.
  void lookAtWhatIsInForce() const {
    readValues({L"ProxyServer", L"ProxyOverride", L"AutoConfigURL", L"ProxyEnable"});
    queryUserSet();
  }
  void readValue(const wchar_t* name) const {
    BYTE data[512];
    DWORD type = 0, size = sizeof data;
    RegQueryValueExW(key_, name, nullptr, &type, data, &size);
  }
  bool queryConnection(DWORD flagsOption) const {
    INTERNET_PER_CONN_OPTIONW options[4] = {{flagsOption}, {INTERNET_PER_CONN_PROXY_SERVER},
                                            {INTERNET_PER_CONN_PROXY_BYPASS}, {INTERNET_PER_CONN_AUTOCONFIG_URL}};
    INTERNET_PER_CONN_OPTION_LISTW list{sizeof list, nullptr, 4, 0, options};
    DWORD size = sizeof list;
    if (!queryOption_(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return false;
    for (int i = 1; i < 4; ++i) GlobalFree(options[i].Value.pszValue);
    return true;
  }
  void setConnection(DWORD flags, const wchar_t* server, const wchar_t* bypass, bool withScript) const {
    INTERNET_PER_CONN_OPTIONW options[4] = {{INTERNET_PER_CONN_FLAGS}, {INTERNET_PER_CONN_PROXY_SERVER},
                                            {INTERNET_PER_CONN_PROXY_BYPASS}, {INTERNET_PER_CONN_AUTOCONFIG_URL}};
    options[0].Value.dwValue = flags;
    options[1].Value.pszValue = const_cast<wchar_t*>(server);
    options[2].Value.pszValue = const_cast<wchar_t*>(bypass);
    INTERNET_PER_CONN_OPTION_LISTW list{sizeof list, nullptr, DWORD(withScript ? 4 : 3), 0, options};
    setOption_(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
  }
  void save() const {
    // The record's copies in the registry first, the user's and the file's, as the settings file keeps it.
    HKEY copy = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, settingsCopyKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &copy, nullptr);
    const std::wstring text = toWide(bytes_);
    for (const wchar_t* name : {userCopyName, file_.c_str()}) {
      RegSetValueExW(copy, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     DWORD((text.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(copy);
    HANDLE file = CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done = 0;
    WriteFile(file, bytes_.data(), DWORD(bytes_.size()), &done, nullptr);
    FlushFileBuffers(file);
    CloseHandle(file);
    MoveFileExW(temporary_.c_str(), file_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }
  void writeDword(const wchar_t* name, DWORD value) const {
    RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  void writeText(const wchar_t* name, const std::wstring& value) const {
    RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
  }
  void notify() const {
    setOption_(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    setOption_(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    setOption_(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0);
  }

  std::wstring file_, temporary_;
  std::string bytes_;
  HKEY key_ = nullptr;
  Library wininet_{L"wininet.dll"}, rasapi32_{L"rasapi32.dll"};
  InternetSetOption setOption_ = nullptr;
  InternetQueryOption queryOption_ = nullptr;
  RasEnumEntries enumEntries_ = nullptr;
};

void switchCycle(Settings& settings) {
  setSystemProxy(settings, "10.0.0.5:81", "Germany \u00b7 Berlin");
  clearSystemProxy(settings);
}

// Milliseconds per cycle over a run of cycles.
template <class Cycle>
double timeCycles(Cycle cycle, int cycles) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < cycles; ++i) cycle();
  QueryPerformanceCounter(&end);
  return double(end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart / cycles;
}

}  // namespace

int main() {
  TestCurrentUser testUser;
  TempAppData appData;
  setDwordValue(L"ProxyEnable", 0);
  setTextValue(L"ProxyServer", L"10.0.0.9:80");
  Settings settings;
  settings.load();
  // The floor saves what a connected record holds.
  setSystemProxy(settings, "10.0.0.5:81", "Germany \u00b7 Berlin");
  const std::string floorBytes = encodeConfig(settings.record());
  clearSystemProxy(settings);
  const std::string floorFile = joinPath(appData.folder(), "floor.json");

  // Rounds of each in turn, so that a busy moment of the machine weighs on both.
  // The floor holds wininet.dll only during its own rounds, so that the switch
  // finds it loaded only if it keeps it so itself.
  constexpr int rounds = 9, cycles = 40;
  double ours = 1e9, least = 1e9;
  for (int round = 0; round < rounds; ++round) {
    ours = std::min(ours, timeCycles([&] { switchCycle(settings); }, cycles));
    Floor floor(floorFile, floorBytes);
    floor.cycle();
    least = std::min(least, timeCycles([&] { floor.cycle(); }, cycles));
  }
  std::printf("per cycle, best of %d rounds of %d: switch-on + restore %.3f ms, floor %.3f ms, ratio %.2f\n", rounds,
              cycles, ours, least, ours / least);
}
