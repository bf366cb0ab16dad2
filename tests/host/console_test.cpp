// The built FenroVPN.exe started from a console window, as from a command
// prompt, without its standard error handed over: a refused command line is
// said in that console. Wine makes a console window only on a display.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "settings/config.h"
#include "tests/support/win32_fixtures.h"
#include "win32/utf16.h"

namespace {

// The text a console shows, line after line.
std::wstring consoleText(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen, &info)) return L"";
  std::wstring text(size_t(info.dwSize.X) * info.dwSize.Y, L' ');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(screen, text.data(), DWORD(text.size()), COORD{0, 0}, &read);
  text.resize(read);
  return text;
}

// This process in a console window of its own while the object lives, with
// its standard handles put back afterwards.
class OwnConsole {
 public:
  OwnConsole() {
    FreeConsole();
    made_ = AllocConsole();
    screen_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  }
  ~OwnConsole() {
    if (screen_ != INVALID_HANDLE_VALUE) CloseHandle(screen_);
    FreeConsole();
    for (int i = 0; i < 3; ++i) SetStdHandle(names_[i], given_[i]);
  }
  OwnConsole(const OwnConsole&) = delete;
  OwnConsole& operator=(const OwnConsole&) = delete;

  bool made() const { return made_ && screen_ != INVALID_HANDLE_VALUE; }
  std::wstring text() const { return consoleText(screen_); }

 private:
  const DWORD names_[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  const HANDLE given_[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                            GetStdHandle(STD_ERROR_HANDLE)};
  bool made_ = false;
  HANDLE screen_ = INVALID_HANDLE_VALUE;
};

TEST(Console, TheDisconnectSwitchWithOtherArgumentsIsRefusedInTheConsoleItWasStartedFrom) {
  SavedInternetSettings userSettings;
  setDwordValue(L"ProxyEnable", 1);
  TempFolder appData, temp, working;
  std::filesystem::create_directories(appData.root() / "FenroVPN");
  const std::string settings = encodeConfig({"win-00112233445566778899aabb", 0, "corp:3128", true, "Germany"});
  const std::string settingsFile = appData.path("FenroVPN\\config.json");
  writeFileBytes(settingsFile, settings);

  std::optional<DWORD> status;
  std::wstring shown;
  {
    OwnConsole console;
    ASSERT_TRUE(console.made());
    ASSERT_EQ(console.text().find(L"FenroVPN"), std::wstring::npos);
    ChildProgram program(windowsPath(FENRO_EXE_PATH), appData.root().wstring(), temp.root().wstring(),
                         working.root().wstring(), {.arguments = L"/disconnect now"});
    ASSERT_TRUE(program.started());
    status = program.exitStatus(60000);
    shown = console.text();
  }

  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2u);
  EXPECT_NE(shown.find(L"FenroVPN: /disconnect, /close and /tray take no other arguments"), std::wstring::npos) << toUtf8(shown);
  EXPECT_EQ(readFileBytes(settingsFile), settings);
  EXPECT_EQ(dwordValue(L"ProxyEnable"), 1u);
}

}  // namespace
