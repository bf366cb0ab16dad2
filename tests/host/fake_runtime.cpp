// A stand-in for an installed browser runtime's client library that can't make
// an environment: it notes the profile folder it was asked for in
// "environment-request.txt" beside itself, and refuses.
#include <windows.h>
#include <unknwn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "win32/utf16.h"

namespace {

std::wstring ownFolder() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ownFolder), &self);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.find_last_of(L'\\'));
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRuntimeType, int runtimeType, LPCWSTR userDataFolder, IUnknown*, IUnknown*) {
  std::ofstream note(std::filesystem::path(ownFolder() + L"\\environment-request.txt"), std::ios::binary);
  note << (checkRuntimeType ? "true" : "false") << ' ' << runtimeType << ' '
       << (userDataFolder ? toUtf8(userDataFolder) : std::string("(none)"));
  return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
}
