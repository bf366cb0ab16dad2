#include "shell/runtime_win32.h"

#include <windows.h>

#include "win32/environment.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

constexpr wchar_t stableChannel[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::optional<std::wstring> runtimeFolderUnder(HKEY root, REGSAM access) {
  RegistryKey key;
  if (openKey(root, stableChannel, access, key)) return std::nullopt;
  std::optional<std::string> folder = readText(key, L"EBWebView");
  if (!folder || folder->empty()) return std::nullopt;
  return toWide(*folder);
}

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

}  // namespace

std::optional<std::wstring> installedRuntimeFolder() {
  if (auto folder = runtimeFolderUnder(HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_32KEY)) return folder;
  return runtimeFolderUnder(HKEY_CURRENT_USER, KEY_READ);
}

HRESULT createEnvironment(const std::wstring& profileFolder, webview2::EnvironmentCompletedHandler* handler) {
  std::wstring loaderPath = folderOf(executablePath()) + L"\\WebView2Loader.dll";
  if (GetFileAttributesW(loaderPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (HMODULE loader = LoadLibraryW(loaderPath.c_str())) {
      auto create = reinterpret_cast<webview2::CreateEnvironmentWithOptions>(
          GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions"));
      if (create) return create(nullptr, profileFolder.c_str(), nullptr, handler);
    }
  }

  std::optional<std::wstring> runtime = installedRuntimeFolder();
  if (!runtime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  HMODULE client = LoadLibraryW((*runtime + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str());
  if (!client) return HRESULT_FROM_WIN32(GetLastError());
  auto create = reinterpret_cast<webview2::CreateEnvironmentInternal>(
      GetProcAddress(client, "CreateWebViewEnvironmentWithOptionsInternal"));
  if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return create(true, 0, profileFolder.c_str(), nullptr, handler);
}
