/*
 * Draws bytes from the system's preferred generator, which the flag selects in place of an
 * algorithm handle, and can return them as hexadecimal text.
 */
#include "win32/random.h"

#include <windows.h>
#include <bcrypt.h>

#include "text/hex.h"

bool secureRandom(void* buffer, size_t size) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), ULONG(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::string secureRandomHex(size_t byteCount) {
  std::string bytes(byteCount, '\0');
  if (!secureRandom(bytes.data(), bytes.size())) return {};
  return hexOf(bytes);
}
