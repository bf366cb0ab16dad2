#pragma once
// How the stand-in's objects hand values out through COM out parameters (text in CoTaskMemAlloc memory).

#include <windows.h>
#include <objbase.h>

#include <string>

namespace standin {

inline LPWSTR coText(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

inline HRESULT giveText(LPWSTR* out, const std::wstring& text) {
  if (!out) return E_POINTER;
  return (*out = coText(text)) ? S_OK : E_OUTOFMEMORY;
}

template <class Value>
HRESULT give(Value* out, Value value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

}  // namespace standin
