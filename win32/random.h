#pragma once
// The system's cryptographically secure random source.

#include <cstddef>

// Fills the buffer; false when the source fails.
bool secureRandom(void* buffer, size_t size);
