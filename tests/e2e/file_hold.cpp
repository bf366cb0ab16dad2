// Holds a file open, sharing nothing, for a while, as a virus scanner does:
//   file_hold PATH MILLISECONDS
// prints "held" once the file is open, and ends when it has let go of it.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(DWORD(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  return 0;
}
