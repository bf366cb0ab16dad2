// Name lookups as the test equipment has them, for a program of others (the
// demo proxy) that looks up the names a request gives it: loaded into it with
// LD_PRELOAD, it resolves each name in FENRO_TEST_NAMES ("name=address",
// separated by spaces) to its address, keeps address literals as they are,
// finds no other name and looks up no address's name, so that no lookup
// leaves the machine.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

typedef int (*AddressLookup)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
typedef int (*NameLookup)(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);

// The system's lookup of an address literal alone.
static int lookUpLiteral(const char* address, const char* service, const struct addrinfo* hints,
                         struct addrinfo** result) {
  AddressLookup system = (AddressLookup)dlsym(RTLD_NEXT, "getaddrinfo");
  struct addrinfo numeric = {0};
  if (hints) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return system(address, service, &numeric, result);
}

// Writes the address FENRO_TEST_NAMES gives name into `address`; 0 when it gives none.
static int testAddress(const char* name, char* address, size_t size) {
  const char* names = getenv("FENRO_TEST_NAMES");
  size_t length = strlen(name);
  while (names && *names) {
    names += strspn(names, " ");
    size_t entry = strcspn(names, " ");
    const char* equals = memchr(names, '=', entry);
    if (equals && (size_t)(equals - names) == length && strncasecmp(names, name, length) == 0 &&
        (size_t)(names + entry - equals) <= size) {
      memcpy(address, equals + 1, (size_t)(names + entry - equals - 1));
      address[names + entry - equals - 1] = '\0';
      return 1;
    }
    names += entry;
  }
  return 0;
}

int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  char address[64];
  if (name && testAddress(name, address, sizeof address)) return lookUpLiteral(address, service, hints, result);
  return lookUpLiteral(name, service, hints, result);
}

int getnameinfo(const struct sockaddr* address, socklen_t length, char* host, socklen_t hostSize, char* service,
                socklen_t serviceSize, int flags) {
  NameLookup system = (NameLookup)dlsym(RTLD_NEXT, "getnameinfo");
  return system(address, length, host, hostSize, service, serviceSize, flags | NI_NUMERICHOST);
}
