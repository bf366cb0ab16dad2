// A stand-in for an installed browser runtime's client library that makes no
// working control. Each call appends a line to "environment-request.txt" beside
// the library: the arguments, "true 0 <profile folder>". What it then does is
// chosen by the FENRO_FAKE_RUNTIME environment variable:
//   (unset)           refuses at once with ERROR_NOT_SUPPORTED
//   refuse:<hex>      refuses at once with that HRESULT
//   fail-later:<hex>  accepts, and tells the handler of that failure through
//                     the message loop
//   close-window      makes an environment whose controller never comes: the
//                     window is asked to close, as a user would, and creation
//                     fails with E_ABORT inside the DestroyWindow that follows
#include <windows.h>
#include <unknwn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/com_win32.h"
#include "shell/webview2_win32.h"
#include "win32/environment.h"
#include "win32/utf16.h"

using namespace webview2;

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

// Runs once, later, from the thread's message loop.
template <class Work>
void later(Work work) {
  static Work* pending = nullptr;
  pending = new Work(std::move(work));
  SetTimer(nullptr, 0, 0, [](HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    Work* work = pending;
    pending = nullptr;
    if (work) (*work)();
    delete work;
  });
}

// The environment of the close-window choice.
class ClosingEnvironment final : public ComObject<Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, ControllerCompletedHandler* handler) override {
    handler->AddRef();
    pending_ = handler;
    parent_ = parent;
    hook_ = SetWindowsHookExW(WH_CALLWNDPROC, watchParent, nullptr, GetCurrentThreadId());
    current_ = this;
    AddRef();  // until the creation fails
    PostMessageW(parent, WM_CLOSE, 0, 0);
    return S_OK;
  }

 private:
  static LRESULT CALLBACK watchParent(int code, WPARAM wparam, LPARAM lparam) {
    auto* sent = reinterpret_cast<CWPSTRUCT*>(lparam);
    HHOOK hook = current_ ? current_->hook_ : nullptr;
    if (code == HC_ACTION && current_ && sent->hwnd == current_->parent_ && sent->message == WM_DESTROY) {
      ClosingEnvironment* self = current_;
      current_ = nullptr;
      UnhookWindowsHookEx(self->hook_);
      self->pending_->Invoke(E_ABORT, nullptr);
      self->pending_->Release();
      self->Release();
    }
    return CallNextHookEx(hook, code, wparam, lparam);
  }

  static inline ClosingEnvironment* current_ = nullptr;
  ControllerCompletedHandler* pending_ = nullptr;
  HWND parent_ = nullptr;
  HHOOK hook_ = nullptr;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRuntimeType, int runtimeType, LPCWSTR userDataFolder, IUnknown*, EnvironmentCompletedHandler* handler) {
  {
    std::ofstream note(std::filesystem::path(ownFolder() + L"\\environment-request.txt"),
                       std::ios::binary | std::ios::app);
    note << (checkRuntimeType ? "true" : "false") << ' ' << runtimeType << ' '
         << (userDataFolder ? toUtf8(userDataFolder) : std::string("(none)")) << '\n';
  }
  std::string choice = toUtf8(environmentVariable(L"FENRO_FAKE_RUNTIME").value_or(L""));
  auto failure = [&](const char* prefix) { return HRESULT(std::stoul(choice.substr(strlen(prefix)), nullptr, 16)); };
  if (choice.rfind("refuse:", 0) == 0) return failure("refuse:");
  if (choice.rfind("fail-later:", 0) == 0) {
    HRESULT result = failure("fail-later:");
    handler->AddRef();
    later([handler, result] {
      handler->Invoke(result, nullptr);
      handler->Release();
    });
    return S_OK;
  }
  if (choice == "close-window") {
    handler->AddRef();
    later([handler] {
      auto* environment = new ClosingEnvironment;
      handler->Invoke(S_OK, environment);
      handler->Release();
      environment->Release();
    });
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
}
