#pragma once
// The system's cryptographically secure random source.

#include <cstddef>
#include <string>

// Fills the buffer; false when the source fails.
bool secureRandom(void* buffer, size_t size);

// That many random bytes as lowercase hexadecimal digits; "" when the source fails.
std::string secureRandomHex(size_t byteCount);
