// Holds a file open the way a virus scanner or a backup tool does, so that a
// test can see the settings wait such a hold out:
//   file_holder PATH SHARING OPENED RELEASE
// opens PATH for reading, sharing it for reading and writing ("read-write",
// not for deletion or renaming) or not at all ("none"), sets the event named
// OPENED, and closes the file and ends once the event named RELEASE is set.
#include <windows.h>

#include <string>

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args || count != 5) return 2;
  DWORD sharing = std::wstring(args[2]) == L"read-write" ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[3]);
  HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, args[4]);
  if (!opened || !release) return 2;
  HANDLE file = CreateFileW(args[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  SetEvent(opened);
  // A test that is gone never sets the event; the hold then ends on its own.
  WaitForSingleObject(release, 120000);
  CloseHandle(file);
  return 0;
}
