// The built FenroVPN.exe on a computer without the browser control, whose
// temporary folder lies deeper than MAX_PATH: the missing-runtime note goes
// into that folder all the same, and nothing into the working folder.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/deep_folder.h"
#include "tests/support/win32_fixtures.h"
#include "win32/environment.h"
#include "win32/utf16.h"

namespace {

constexpr char note[] =
    "Microsoft Edge WebView2 Runtime install karo: https://developer.microsoft.com/microsoft-edge/webview2/";

// An environment variable of this process set to a value while the object lives.
class SetVariable {
 public:
  SetVariable(const wchar_t* name, const std::wstring& value) : name_(name), previous_(environmentVariable(name)) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~SetVariable() { SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr); }
  SetVariable(const SetVariable&) = delete;
  SetVariable& operator=(const SetVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

TEST(LongTemporaryFolder, TakesTheMissingRuntimeNote) {
  const std::wstring exe = windowsPath(FENRO_EXE_PATH);
  ASSERT_FALSE(fileExists(toUtf8(exe.substr(0, exe.find_last_of(L'\\'))) + "\\WebView2Loader.dll"))
      << "a browser-control loader beside FenroVPN.exe would be used instead of the runtime lookup";
  TempAppData appData;
  setUserRoamingFolder(toWide(appData.folder()));
  TempFolder temp, working;
  DeepFolder deepTemp(temp.root().wstring());
  ASSERT_GT(deepTemp.path().size(), size_t(MAX_PATH));
  SetVariable tmp(L"TMP", deepTemp.path()), tempVariable(L"TEMP", deepTemp.path());

  // The program starts in the working folder, where a note without a
  // temporary folder would land.
  std::wstring previousFolder = std::filesystem::current_path().wstring();
  std::filesystem::current_path(working.root());
  ChildProcess program(L"\"" + exe + L"\"");
  std::filesystem::current_path(previousFolder);

  ASSERT_TRUE(program.waitForEnd());
  EXPECT_EQ(program.exitCode(), 0u);
  EXPECT_EQ(readFileBytes(toUtf8(DeepFolder::longForm(deepTemp.path() + L"\\fenro-vpn-error.txt"))), note);
  EXPECT_TRUE(std::filesystem::is_empty(working.root()));
  EXPECT_TRUE(fileExists(appData.settingsFile()));
}

}  // namespace
