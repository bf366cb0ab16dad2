#pragma once
// The program's one conversion between UTF-8 (its own texts) and UTF-16
// (the Windows API's). Ill-formed input becomes U+FFFD rather than an error.

#include <string>
#include <string_view>

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view utf16);
