#include "names.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <cwchar>

namespace {

// As the driver resolves them: its TEST_NAMES, and localhost.
struct TestName {
  const wchar_t* name;
  const wchar_t* address;
} constexpr testNames[] = {
    {L"api.fenro.test", L"127.0.0.2"},
    {L"de.fenro.test", L"127.0.0.3"},
    {L"localhost", L"127.0.0.1"},
};

// A name whose lookup never answers, as behind a name server gone quiet.
constexpr wchar_t quietName[] = L"quiet.fenro.test";

// The system's lookup, as the executable called it before: the lookup below
// calls it through this, since a call by name from the executable itself
// would come back to the lookup.
decltype(&GetAddrInfoW) systemLookUp = GetAddrInfoW;

INT WSAAPI lookUp(PCWSTR name, PCWSTR service, const ADDRINFOW* hints, PADDRINFOW* result) {
  // A lookup of address literals alone asks no one, as the system's doesn't.
  if (!name || (hints && (hints->ai_flags & AI_NUMERICHOST))) return systemLookUp(name, service, hints, result);
  if (_wcsicmp(name, quietName) == 0) Sleep(INFINITE);
  ADDRINFOW numeric = hints ? *hints : ADDRINFOW{};
  numeric.ai_flags |= AI_NUMERICHOST;
  for (const TestName& known : testNames) {
    if (_wcsicmp(name, known.name) == 0) return systemLookUp(known.address, service, &numeric, result);
  }
  if (systemLookUp(name, service, &numeric, result) == 0) return 0;  // an address literal
  if (result) *result = nullptr;
  WSASetLastError(WSAHOST_NOT_FOUND);
  return WSAHOST_NOT_FOUND;
}

// The import table entry through which the executable calls dll!function.
void** importEntry(HMODULE module, const char* dll, const char* function) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return nullptr;
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name; ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (entry->OriginalFirstThunk ? entry->OriginalFirstThunk
                                                                                         : entry->FirstThunk));
    auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++addresses) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
        return reinterpret_cast<void**>(&addresses->u1.Function);
      }
    }
  }
  return nullptr;
}

}  // namespace

void resolveNamesAsTheStandinDoes() {
  void** entry = importEntry(GetModuleHandleW(nullptr), "ws2_32.dll", "GetAddrInfoW");
  if (!entry) return;  // the program looks nothing up
  if (*entry == reinterpret_cast<void*>(&lookUp)) return;  // in place already
  DWORD was = 0;
  if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &was)) return;
  systemLookUp = reinterpret_cast<decltype(&GetAddrInfoW)>(*entry);
  *entry = reinterpret_cast<void*>(&lookUp);
  VirtualProtect(entry, sizeof *entry, was, &was);
}
