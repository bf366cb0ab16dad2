#include "host/single_instance_win32.h"

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "win32/environment.h"

namespace {

// How long a second start waits for a copy that is only just starting.
constexpr DWORD windowWaitMs = 5000;
constexpr DWORD pollMs = 50;

// The current user's security identifier as text, "" when it can't be had.
std::wstring userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  wchar_t* text = nullptr;
  std::wstring sid;
  if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// The claim is a small named shared memory block that holds the running
// copy's process id, so that a second start knows whose window to bring
// forward. It is gone when the last handle to it goes, with the running
// copy's process.
//
// Local\ is the logon session's own namespace, shared by every user of the
// session, so the name carries the user; and it carries the executable's file
// name, in one case as the file system compares it, so that a copy under
// another name runs on its own.
std::wstring claimName() {
  std::wstring path = executablePath();
  std::wstring file = path.substr(path.find_last_of(L"\\/") + 1);
  CharLowerBuffW(file.data(), DWORD(file.size()));
  return L"Local\\FenroVPN." + userSid() + L"." + file;
}

// The running copy's process id; 0 when no copy holds the claim any more.
DWORD runningCopyId() {
  HANDLE claim = OpenFileMappingW(FILE_MAP_READ, FALSE, claimName().c_str());
  if (!claim) return 0;
  DWORD id = 0;
  if (auto* shared = static_cast<volatile LONG*>(MapViewOfFile(claim, FILE_MAP_READ, 0, 0, sizeof(LONG)))) {
    // The running copy writes its id just after it made the claim.
    for (DWORD waited = 0; (id = DWORD(*shared)) == 0 && waited < windowWaitMs; waited += pollMs) Sleep(pollMs);
    UnmapViewOfFile(const_cast<LONG*>(shared));
  }
  CloseHandle(claim);
  return id;
}

// The process's window: its one visible top-level window without an owner.
HWND windowOf(DWORD processId) {
  struct Search {
    DWORD processId;
    HWND found;
  } search{processId, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != search->processId || !IsWindowVisible(window) || GetWindow(window, GW_OWNER)) return TRUE;
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

bool claimOnlyCopy() {
  HANDLE claim =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), claimName().c_str());
  if (!claim) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(claim);
    return false;
  }
  // Kept open, and mapped, for the life of the process.
  if (auto* shared = static_cast<LONG*>(MapViewOfFile(claim, FILE_MAP_WRITE, 0, 0, sizeof(LONG))))
    InterlockedExchange(shared, LONG(GetCurrentProcessId()));
  return true;
}

void bringRunningCopyForward() {
  DWORD id = runningCopyId();
  if (!id) return;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (!process) return;
  HWND window = windowOf(id);
  for (DWORD waited = 0; !window && waited < windowWaitMs; waited += pollMs) {
    if (WaitForSingleObject(process, pollMs) != WAIT_TIMEOUT) break;  // that copy has ended
    window = windowOf(id);
  }
  CloseHandle(process);
  if (!window) return;
  // Asynchronous, so that a copy that is busy never holds this start up.
  if (IsIconic(window)) ShowWindowAsync(window, SW_RESTORE);
  SetForegroundWindow(window);
}
