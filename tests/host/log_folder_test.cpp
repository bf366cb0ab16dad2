// goOpenLog: the log's folder in %LOCALAPPDATA% opened in the shell, made
// first when no log was written yet; what the page hears when there is no
// such folder or the shell can't open it.

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/log_folder_win32.h"
#include "tests/support/system_call_override.h"
#include "tests/support/temp_folder.h"
#include "win32/error.h"
#include "win32/utf16.h"

namespace {

struct ShellRequest {
  std::wstring verb, file;
  int show;
};
std::vector<ShellRequest> requests;
INT_PTR shellAnswer = 42;

HINSTANCE WINAPI recordShellExecute(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR, INT show) {
  EXPECT_EQ(parameters, nullptr);
  requests.push_back({verb ? verb : L"", file ? file : L"", show});
  return reinterpret_cast<HINSTANCE>(shellAnswer);
}

// LOCALAPPDATA set to the value, or unset, while the object lives.
class LocalAppData {
 public:
  explicit LocalAppData(const std::optional<std::wstring>& value) {
    wchar_t before[MAX_PATH * 4];
    DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", before, DWORD(std::size(before)));
    if (length && length < std::size(before)) previous_ = before;
    SetEnvironmentVariableW(L"LOCALAPPDATA", value ? value->c_str() : nullptr);
  }
  ~LocalAppData() { SetEnvironmentVariableW(L"LOCALAPPDATA", previous_ ? previous_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> previous_;
};

TEST(OpenLogFolder, OpensTheLogsFolderOrSaysWhyNot) {
  OverrideSystemCall<decltype(SystemCalls::shellExecute)> shell(&SystemCalls::shellExecute, recordShellExecute);
  TempFolder local;
  const std::wstring folder = local.root().wstring() + L"\\FenroVPN";
  struct Case {
    const char* name;
    bool localAppData;
    INT_PTR answer;
    std::string said;
    bool asked;
  } cases[] = {
      {"opened", true, 42, "", true},
      {"no such folder in the shell", true, ERROR_PATH_NOT_FOUND,
       "Log folder nahi khula: " + errorText(WinError{ERROR_PATH_NOT_FOUND}), true},
      {"no handler for folders", true, SE_ERR_NOASSOC,
       "Log folder nahi khula: " + errorText(WinError{ERROR_NO_ASSOCIATION}), true},
      {"no LOCALAPPDATA", false, 42, "Log folder nahi mila.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    requests.clear();
    shellAnswer = c.answer;
    LocalAppData environment(c.localAppData ? std::optional(local.root().wstring()) : std::nullopt);
    EXPECT_EQ(openLogFolder(), c.said);
    ASSERT_EQ(requests.size(), c.asked ? 1u : 0u);
    if (!c.asked) continue;
    EXPECT_EQ(requests[0].verb, L"open");
    EXPECT_EQ(requests[0].file, folder);
    EXPECT_EQ(requests[0].show, SW_SHOWNORMAL);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "made, so that an empty one opens";
  }
}

}  // namespace
