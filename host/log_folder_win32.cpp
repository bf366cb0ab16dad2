#include "host/log_folder_win32.h"

#include <windows.h>

#include <objbase.h>

#include "win32/error.h"
#include "win32/files.h"
#include "win32/log_file.h"
#include "win32/system_calls.h"
#include "win32/utf16.h"

namespace {

constexpr char noFolderMessage[] = "Log folder nahi mila.";
constexpr char notOpenedMessage[] = "Log folder nahi khula: ";

// ShellExecuteW's failure, at most 32, as a Windows error: its codes below
// SE_ERR_SHARE are the system's own, the rest are named apart.
WinError shellError(INT_PTR result) {
  switch (result) {
    case 0: return WinError{ERROR_OUTOFMEMORY};
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC: return WinError{ERROR_NO_ASSOCIATION};
    case SE_ERR_ACCESSDENIED: return WinError{ERROR_ACCESS_DENIED};
    case SE_ERR_OOM: return WinError{ERROR_OUTOFMEMORY};
    case SE_ERR_SHARE: return WinError{ERROR_SHARING_VIOLATION};
    case SE_ERR_DLLNOTFOUND: return WinError{ERROR_DLL_NOT_FOUND};
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY: return WinError{ERROR_DDE_FAIL};
    default: return WinError{DWORD(result)};
  }
}

}  // namespace

std::string openLogFolder() {
  const std::string folder = programLogFolder();
  if (folder.empty()) {
    logLine("log folder not opened: no LOCALAPPDATA");
    return noFolderMessage;
  }
  // A log that couldn't be written yet has no folder; an empty one opens all the same.
  makeFolders(folder);
  // The shell's handlers may use COM, which this thread may not have joined.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INT_PTR result = reinterpret_cast<INT_PTR>(
      systemCalls.shellExecute(nullptr, L"open", toWide(folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  if (result > 32) {
    logLine("log folder opened");
    return "";
  }
  WinError error = shellError(result);
  logLine("log folder not opened, error " + std::to_string(error.code));
  return notOpenedMessage + errorText(error);
}
