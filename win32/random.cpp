#include "win32/random.h"

#include <windows.h>
#include <bcrypt.h>

bool secureRandom(void* buffer, size_t size) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), ULONG(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}
