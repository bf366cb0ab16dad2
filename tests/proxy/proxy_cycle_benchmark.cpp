// Times switch-on plus restore cycles under the real registry and WinINet.
// Not a test: run it by hand and read the figure.
#include <windows.h>

#include <cstdio>

#include "proxy/proxy.h"
#include "settings/settings.h"
#include "tests/support/win32_fixtures.h"

int main() {
  TestCurrentUser testUser;
  TempAppData appData;
  loadConfig();
  constexpr int cycles = 200;
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < cycles; ++i) {
    setSystemProxy("10.0.0.5:81");
    clearSystemProxy();
  }
  QueryPerformanceCounter(&end);
  double perCycle = double(end.QuadPart - start.QuadPart) / frequency.QuadPart / cycles;
  std::printf("switch-on + restore: %.3f ms per cycle over %d cycles\n", perCycle * 1000, cycles);
}
