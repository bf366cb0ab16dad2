/*
 * Turns a Windows error code into UTF-8 text by asking the system's message table in US English,
 * then in its default language, and falls back to the bare number.
 */
#include "win32/error.h"

#include <windows.h>

#include "win32/utf16.h"

namespace {

std::wstring systemMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A failed lookup leaves buffer null and length 0, so the message comes out empty and the caller
  // tries its next choice.
  std::wstring message(buffer ? buffer : L"", length);
  LocalFree(buffer);
  return message;
}

}  // namespace

std::string errorText(WinError error) {
  std::wstring message = systemMessage(error.code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) message = systemMessage(error.code, 0);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.pop_back();
  if (message.empty()) return "winapi error #" + std::to_string(error.code);
  return toUtf8(message);
}
