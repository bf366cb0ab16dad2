#pragma once
// Letter case as the program compares it in names that Windows, JSON members,
// command-line switches and HTML tags treat alike in any case: only A to Z
// fold, every other byte (UTF-8 included) compares as it is, whatever the
// locale.

#include <algorithm>
#include <string_view>

// c in lower case when it is one of A to Z, else c.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// a and b are the same text but for the case of the letters A to Z.
inline bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// text begins with prefix but for the case of the letters A to Z.
inline bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}
