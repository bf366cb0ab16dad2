// A browser-control loader that takes the request for an environment and
// never answers it, as a control that is slow to start would: the program
// waits with its window up and the control not ready. With
// FENRO_SILENT_LOADER_LINGER_MS set, the process it is loaded in takes that
// long to end once its window is gone, as while a real control shuts down.
#include <windows.h>
#include <unknwn.h>

#include <cwchar>

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR, LPCWSTR, IUnknown*, IUnknown*) {
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  wchar_t linger[16] = {};
  if (reason == DLL_PROCESS_DETACH && GetEnvironmentVariableW(L"FENRO_SILENT_LOADER_LINGER_MS", linger, 16))
    Sleep(DWORD(wcstoul(linger, nullptr, 10)));
  return TRUE;
}
