// Times switch-on plus restore cycles under the real registry and WinINet,
// side by side with a floor: the same registry writes, notifications and
// durable saves of the settings file made directly, with nothing around them.
// Not a test: run it by hand and read the figures.
#include <windows.h>

#include <algorithm>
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
    RegOpenKeyExW(HKEY_CURRENT_USER, internetSettingsKey, 0, KEY_SET_VALUE, &key_);
    setOption_ = wininet_.function<InternetSetOption>("InternetSetOptionW");
  }
  ~Floor() { RegCloseKey(key_); }

  void cycle() const {
    save();  // the user's values reach the disk before the first write
    writeDword(L"ProxyEnable", 1);
    writeText(L"ProxyServer", L"10.0.0.5:81");
    writeText(L"ProxyOverride", L"localhost;127.0.0.1;<local>");
    notify();
    writeText(L"ProxyServer", L"10.0.0.9:80");
    writeDword(L"ProxyEnable", 0);
    save();
    notify();
  }

 private:
  using InternetSetOption = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD length);

  void save() const {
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
    setOption_(nullptr, 39, nullptr, 0);  // INTERNET_OPTION_SETTINGS_CHANGED
    setOption_(nullptr, 37, nullptr, 0);  // INTERNET_OPTION_REFRESH
  }

  std::wstring file_, temporary_;
  std::string bytes_;
  HKEY key_ = nullptr;
  Library wininet_{L"wininet.dll"};
  InternetSetOption setOption_ = nullptr;
};

void switchCycle() {
  setSystemProxy("10.0.0.5:81");
  clearSystemProxy();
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
  loadConfig();
  config.PrevServer = "10.0.0.9:80";
  config.HasPrev = true;
  const std::string floorFile = joinPath(appData.folder(), "floor.json");
  const std::string floorBytes = encodeConfig(config);

  // Rounds of each in turn, so that a busy moment of the machine weighs on both.
  // The floor holds wininet.dll only during its own rounds, so that the switch
  // finds it loaded only if it keeps it so itself.
  constexpr int rounds = 9, cycles = 40;
  double ours = 1e9, least = 1e9;
  for (int round = 0; round < rounds; ++round) {
    ours = std::min(ours, timeCycles(switchCycle, cycles));
    Floor floor(floorFile, floorBytes);
    floor.cycle();
    least = std::min(least, timeCycles([&] { floor.cycle(); }, cycles));
  }
  std::printf("per cycle, best of %d rounds of %d: switch-on + restore %.3f ms, floor %.3f ms, ratio %.2f\n", rounds,
              cycles, ours, least, ours / least);
}
