#include "shell/runtime_win32.h"

#include <windows.h>

#include <optional>

#include "shell/runtime_names.h"
#include "win32/environment.h"
#include "win32/library.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

// Where the installed runtime may be registered, in the order it is looked
// for: machine-wide, then the current user's.
struct Registration {
  HKEY root;
  REGSAM access;
};
const Registration registrations[] = {{HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_32KEY}, {HKEY_CURRENT_USER, KEY_READ}};

// The runtime's versioned folder as registered there.
std::optional<std::wstring> registeredRuntimeFolder(const Registration& place) {
  RegistryKey key;
  if (openKey(place.root, runtimeRegistrationKey, place.access, key)) return std::nullopt;
  std::optional<std::string> folder = readText(key, runtimeFolderValue);
  if (!folder || folder->empty()) return std::nullopt;
  return toWide(*folder);
}

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

// The function the library at path exports by that name, or null. A library
// that has it stays loaded for good: the environment and everything it makes
// run its code until the process ends.
template <class Function>
Function keptExport(const std::wstring& path, const char* name) {
  Library library(path.c_str());
  auto function = library.function<Function>(name);
  if (function) library.keep();
  return function;
}

}  // namespace

HRESULT createEnvironment(const std::wstring& profileFolder, webview2::EnvironmentCompletedHandler* handler) {
  std::wstring loaderPath = folderOf(executablePath()) + L"\\WebView2Loader.dll";
  if (GetFileAttributesW(loaderPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    auto create =
        keptExport<webview2::CreateEnvironmentWithOptions>(loaderPath, "CreateCoreWebView2EnvironmentWithOptions");
    if (create) return create(nullptr, profileFolder.c_str(), nullptr, handler);
  }

  // A value left behind by a removed runtime names a folder without the
  // library, so each place is tried until one has it.
  for (const Registration& place : registrations) {
    std::optional<std::wstring> runtime = registeredRuntimeFolder(place);
    if (!runtime) continue;
    auto create = keptExport<webview2::CreateEnvironmentInternal>(
        *runtime + L"\\" + runtimeLibrary, "CreateWebViewEnvironmentWithOptionsInternal");
    if (create) return create(true, 0, profileFolder.c_str(), nullptr, handler);
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
