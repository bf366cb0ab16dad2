#pragma once
// Letter case as the program compares it in names that Windows, JSON members,
// command-line switches and HTML tags treat alike in any case: only A to Z
// fold, every other byte (UTF-8 included) compares as it is, whatever the
// locale. And the few classes of ASCII characters the program's parsers
// need, equally blind to the locale.

#include <algorithm>
#include <string_view>

// c in lower case when it is one of A to Z, else c.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// a and b are the same text but for the case of the letters A to Z.
inline bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// text begins with prefix but for the case of the letters A to Z.
inline bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// c is one of 0 to 9.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// c is one of A to Z or a to z.
constexpr bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The value of the hexadecimal digit c, in either letter case, or -1.
constexpr int asciiHexValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  char lower = asciiLower(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// A control character: 0 to 31 (NUL and tab included) and DEL.
constexpr bool isAsciiControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
