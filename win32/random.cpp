#include "win32/random.h"

#include <windows.h>
#include <bcrypt.h>

bool secureRandom(void* buffer, size_t size) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), ULONG(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::string secureRandomHex(size_t byteCount) {
  std::string bytes(byteCount, '\0');
  if (!secureRandom(bytes.data(), bytes.size())) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}
