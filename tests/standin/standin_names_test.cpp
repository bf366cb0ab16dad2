// The stand-in's name lookups for the program: the driver's two test names go
// to their loopback addresses, address literals stay as they are, the quiet
// name's lookup never answers, and any other name is not found, without a
// lookup leaving the machine.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tools/standin/loader/names.h"

namespace {

// The IPv4 address a name looks up to, or the lookup's error as "error N";
// with literalsOnly, as a lookup of address literals alone.
std::string lookUp(const wchar_t* name, bool literalsOnly = false) {
  ADDRINFOW hints{};
  hints.ai_flags = literalsOnly ? AI_NUMERICHOST : 0;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  if (int error = GetAddrInfoW(name, L"80", &hints, &found)) return "error " + std::to_string(error);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  FreeAddrInfoW(found);
  return text;
}

TEST(StandinNames, TheTestNamesAndLiteralsResolveAndNothingElseIsLookedUp) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  resolveNamesAsTheStandinDoes();
  const std::string notFound = "error " + std::to_string(WSAHOST_NOT_FOUND);
  struct Case {
    const wchar_t* name;
    std::string address;
  } cases[] = {
      {L"de.fenro.test", "127.0.0.3"},
      {L"api.fenro.test", "127.0.0.2"},
      {L"DE.Fenro.Test", "127.0.0.3"},
      {L"127.0.0.9", "127.0.0.9"},
      {L"jp.fenro.test", notFound},
      {L"example.com", notFound},
      {L"localhost", "127.0.0.1"},
      {L"de.fenro.test.", notFound},
  };
  // The first stop: without the stand-in's lookups in place, the names
  // below would go to the machine's resolver.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
    ASSERT_EQ(lookUp(c.name), c.address);
  }
  WSACleanup();
}

// Set by a lookup of the quiet name, should it ever answer.
std::atomic<bool> quietNameAnswered{false};

TEST(StandinNames, TheQuietNamesLookupNeverAnswersUnlessForLiteralsAlone) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  resolveNamesAsTheStandinDoes();
  resolveNamesAsTheStandinDoes();  // a second time changes nothing
  ASSERT_EQ(lookUp(L"de.fenro.test"), "127.0.0.3");
  // A lookup of address literals alone answers at once, and finds no name.
  EXPECT_EQ(lookUp(L"quiet.fenro.test", true), "error " + std::to_string(WSAHOST_NOT_FOUND));
  EXPECT_EQ(lookUp(L"127.0.0.9", true), "127.0.0.9");
  std::thread([] {
    lookUp(L"quiet.fenro.test");
    quietNameAnswered = true;
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(quietNameAnswered);
}

}  // namespace
