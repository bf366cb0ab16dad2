// A browser-control loader that takes the request for an environment and
// never answers it, as a control that is slow to start would: the program
// waits with its window up and the control not ready.
#include <windows.h>
#include <unknwn.h>

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR, LPCWSTR, IUnknown*, IUnknown*) {
  return S_OK;
}
