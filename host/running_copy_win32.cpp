#include "host/running_copy_win32.h"

#include <sddl.h>

#include <algorithm>
#include <vector>

#include "names/program_names.h"
#include "win32/utf16.h"

namespace {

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

// The claim's name for this user.
std::wstring claimName() { return claimNamePrefix + userSid(); }

// The running copy's process id as its claim holds it; 0 when no copy holds
// the claim, or its claimer hasn't written it yet.
DWORD claimerId() {
  HANDLE claim = OpenFileMappingW(FILE_MAP_READ, FALSE, claimName().c_str());
  if (!claim) return 0;
  DWORD id = 0;
  if (auto* shared = static_cast<volatile LONG*>(MapViewOfFile(claim, FILE_MAP_READ, 0, 0, sizeof(LONG)))) {
    id = DWORD(*shared);
    UnmapViewOfFile(const_cast<LONG*>(shared));
  }
  CloseHandle(claim);
  return id;
}

// The process's top-level window of the class, visible if asked.
HWND windowOf(DWORD processId, const char* classNameUtf8, bool visible) {
  const std::wstring className = toWide(classNameUtf8);
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, className.c_str(), nullptr));) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == processId && (!visible || IsWindowVisible(window))) return window;
  }
  return nullptr;
}

}  // namespace

bool claimRunningCopy() {
  HANDLE claim = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), claimName().c_str());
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

RunningCopy::RunningCopy() {
  DWORD id = claimerId();
  if (!id || !(process_ = OpenProcess(SYNCHRONIZE, FALSE, id))) return;
  window_ = windowOf(id, windowClassName, true);
  requestWindow_ = windowOf(id, trayWindowClassName, false);
}

RunningCopy::~RunningCopy() {
  if (process_) CloseHandle(process_);
}

bool RunningCopy::waitForEnd(DWORD timeout) const {
  return !process_ || WaitForSingleObject(process_, timeout) != WAIT_TIMEOUT;
}

bool claimOnceFree(DWORD timeout, const std::function<bool(const RunningCopy&)>& meet) {
  ULONGLONG deadline = GetTickCount64() + timeout;
  for (;;) {
    if (claimRunningCopy()) return true;
    RunningCopy copy;
    if (meet(copy)) return false;
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    DWORD wait = DWORD(std::min<ULONGLONG>(deadline - now, pollMs));
    if (copy.found()) {
      copy.waitForEnd(wait);
    } else {
      Sleep(wait);  // a claimer that has only just made its claim, or has just ended
    }
  }
}

// Closing the window alone would leave a connected copy running in the
// notification area, so the copy is asked to quit once it can hear it.
bool closeRunningCopy(DWORD timeout) {
  HWND asked = nullptr;
  return claimOnceFree(timeout, [&](const RunningCopy& copy) {
    HWND ask = copy.requestWindow() ? copy.requestWindow() : copy.window();
    if (ask && ask != asked) {
      PostMessageW(ask, WM_CLOSE, 0, 0);
      asked = ask;
    }
    return false;
  });
}
