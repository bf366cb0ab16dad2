// Two starts of the built FenroVPN.exe by one user: the second brings the
// first copy's window to the front and ends, reading and writing nothing,
// whatever the executable or the settings folder is called, and a start
// while the first copy is closing opens its window once that copy has gone. The copies wait with
// their window up behind a browser-control loader that never answers, as
// while a control is starting.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/win32_fixtures.h"

namespace {

constexpr wchar_t programTitle[] = L"Fenro VPN \u2014 Open every door";
// Generous bounds: only a hang comes near them.
constexpr DWORD startBoundMs = 60000;
constexpr DWORD endBoundMs = 30000;

// Waits for the condition, handling this thread's window messages meanwhile;
// false when it didn't come about within timeoutMs.
bool waitFor(const std::function<bool()>& condition, DWORD timeoutMs) {
  for (ULONGLONG deadline = GetTickCount64() + timeoutMs;;) {
    if (condition()) return true;
    if (GetTickCount64() > deadline) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

std::wstring titleOf(HWND window) {
  wchar_t title[256] = {};
  GetWindowTextW(window, title, 256);
  return title;
}

// Every visible top-level window with the program's title, with the process
// it belongs to.
std::map<HWND, DWORD> programWindows() {
  std::map<HWND, DWORD> windows;
  EnumWindows(
      [](HWND window, LPARAM found) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (IsWindowVisible(window) && titleOf(window) == programTitle)
          (*reinterpret_cast<std::map<HWND, DWORD>*>(found))[window] = process;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// The program's window of that process, once it shows; null if it didn't.
HWND waitForWindowOf(const ChildProgram& program) {
  HWND found = nullptr;
  waitFor(
      [&] {
        for (auto [window, process] : programWindows()) {
          if (process == program.id()) found = window;
        }
        return found != nullptr;
      },
      startBoundMs);
  return found;
}

// Every file below the folder with its bytes.
std::map<std::string, std::string> contents(const TempFolder& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.root())) {
    std::string name = entry.path().lexically_relative(folder.root()).string();
    files[name] = entry.is_regular_file() ? readFileBytes(entry.path().string()) : "(folder)";
  }
  return files;
}

// A window of the test's own, to hold the foreground before a second start.
class OwnWindow {
 public:
  OwnWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"FenroTestWindow";
    RegisterClassW(&windowClass);
    window_ = CreateWindowExW(0, L"FenroTestWindow", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300,
                              200, nullptr, nullptr, windowClass.hInstance, nullptr);
  }
  ~OwnWindow() { DestroyWindow(window_); }
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;

  // Brings it to the front; true once it is the foreground window.
  bool takeForeground() {
    SetForegroundWindow(window_);
    return waitFor([&] { return GetForegroundWindow() == window_; }, endBoundMs);
  }

 private:
  HWND window_ = nullptr;
};

// The copies and the test's own windows live on a desktop of the test's own,
// made while this process's screen is the one it was given, so that no other
// program's windows or earlier start-ups under Wine stand in between.
class OwnDesktop {
 public:
  OwnDesktop() {
    desktop_ = CreateDesktopW(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (desktop_) SetThreadDesktop(desktop_);
  }
  ~OwnDesktop() {
    if (desktop_) CloseDesktop(desktop_);
  }
  OwnDesktop(const OwnDesktop&) = delete;
  OwnDesktop& operator=(const OwnDesktop&) = delete;

  explicit operator bool() const { return desktop_ != nullptr; }
  static constexpr wchar_t name[] = L"fenro-single-instance-test";

 private:
  HDESK desktop_ = nullptr;
};

const char settings[] =
    "{\n  \"install_id\": \"win-00112233445566778899aabb\",\n  \"prev_enable\": 1,\n  \"prev_server\": "
    "\"corp:3128\",\n  \"has_prev\": true,\n  \"connected\": \"Germany \xc2\xb7 Berlin\"\n}";

constexpr wchar_t programName[] = L"FenroVPN.exe";
// As a browser names a second download of the same file.
constexpr wchar_t otherName[] = L"FenroVPN (1).exe";
// How long a closing copy takes to end once its window is gone.
constexpr wchar_t closingTakes[] = L"FENRO_SILENT_LOADER_LINGER_MS=3000";

class SingleInstance : public testing::Test {
 protected:
  void SetUp() override {
    static OwnDesktop desktop;
    ASSERT_TRUE(desktop) << "no desktop of the test's own: " << GetLastError();
    for (const wchar_t* name : {programName, otherName}) {
      std::filesystem::copy_file(windowsPath(FENRO_EXE_PATH), app.root() / name);
    }
    std::filesystem::copy_file(windowsPath(FENRO_SILENT_LOADER_PATH), app.root() / L"WebView2Loader.dll");
    for (const TempFolder* folder : {&appData, &otherAppData}) {
      std::filesystem::create_directories(folder->root() / L"FenroVPN");
      writeFileBytes(folder->path("FenroVPN\\config.json"), settings);
    }
  }

  std::unique_ptr<ChildProgram> start(const wchar_t* name = programName, const TempFolder* settingsIn = nullptr,
                                      std::vector<std::wstring> environment = {}) {
    const TempFolder& folder = settingsIn ? *settingsIn : appData;
    auto program = std::make_unique<ChildProgram>(
        (app.root() / name).wstring(), folder.root().wstring(), temp.root().wstring(), working.root().wstring(),
        ChildOptions{.desktop = OwnDesktop::name, .environment = std::move(environment)});
    EXPECT_TRUE(program->started()) << "CreateProcessW failed: " << GetLastError();
    return program;
  }

  // Closing the window ends a copy normally.
  static void closeAndExpectItEnds(ChildProgram& program, HWND window) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.exitStatus(endBoundMs), std::optional<DWORD>(0));
  }

  TempFolder app, appData, otherAppData, temp, working;
};

TEST_F(SingleInstance, ASecondStartBringsTheFirstWindowForwardAndWritesNothing) {
  struct Case {
    const char* name;
    bool minimised;     // the first window, before the second start
    bool settingsGone;  // the settings folder removed after the first copy read it
    const wchar_t* secondName = programName;  // the second start's executable
    const TempFolder* secondSettings = nullptr;  // the second start's roaming folder, if not the first's
  } cases[] = {
      {"shown", false, false},
      {"minimised", true, false},
      {"under another file name", false, false, otherName},
      {"the settings folder gone", false, true},
      // The proxy is the user's: a second copy would save the first's location as the user's own.
      {"on another settings folder", false, false, programName, &otherAppData},
  };
  std::unique_ptr<ChildProgram> first = start();
  HWND window = waitForWindowOf(*first);
  ASSERT_TRUE(window) << "the first copy's window didn't show; it ended: " << first->exitStatus(0).has_value();
  OwnWindow other;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(other.takeForeground());
    if (c.minimised) {
      ShowWindow(window, SW_MINIMIZE);
      ASSERT_TRUE(waitFor([&] { return IsIconic(window); }, endBoundMs));
    }
    if (c.settingsGone) std::filesystem::remove_all(appData.root() / L"FenroVPN");
    auto before = contents(appData), otherBefore = contents(otherAppData), tempBefore = contents(temp);

    std::unique_ptr<ChildProgram> second = start(c.secondName, c.secondSettings);
    EXPECT_EQ(second->exitStatus(endBoundMs), std::optional<DWORD>(0));

    EXPECT_TRUE(waitFor([&] { return GetForegroundWindow() == window && !IsIconic(window); }, endBoundMs))
        << "foreground: " << GetForegroundWindow() << ", minimised: " << bool(IsIconic(window));
    EXPECT_EQ(programWindows(), (std::map<HWND, DWORD>{{window, first->id()}}));
    EXPECT_EQ(contents(appData), before);
    EXPECT_EQ(contents(otherAppData), otherBefore);
    EXPECT_EQ(contents(temp), tempBefore);
    EXPECT_FALSE(first->exitStatus(0)) << "the first copy ended";
  }
  DWORD_PTR answer = 0;
  EXPECT_TRUE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, endBoundMs, &answer))
      << "the first copy doesn't answer";
  closeAndExpectItEnds(*first, window);
}

// Whichever start makes its claim first keeps its window; the other ends.
TEST_F(SingleInstance, TwoStartsAtOnceLeaveOneWindow) {
  std::unique_ptr<ChildProgram> starts[] = {start(), start()};
  int ended = -1;
  ASSERT_TRUE(waitFor(
      [&] {
        for (int i : {0, 1}) {
          if (starts[i]->exitStatus(0)) ended = i;
        }
        return ended >= 0;
      },
      startBoundMs));
  EXPECT_EQ(starts[ended]->exitStatus(0), std::optional<DWORD>(0));
  ChildProgram& running = *starts[1 - ended];
  HWND window = waitForWindowOf(running);
  ASSERT_TRUE(window) << "neither start kept a window";
  EXPECT_EQ(programWindows(), (std::map<HWND, DWORD>{{window, running.id()}}));
  closeAndExpectItEnds(running, window);
}

// A user who closes the window and starts the program again at once, while
// the first copy is still on its way out, gets a window.
TEST_F(SingleInstance, AStartWhileTheFirstCopyClosesOpensItsWindowOnceThatCopyHasGone) {
  std::unique_ptr<ChildProgram> first = start(programName, nullptr, {closingTakes});
  HWND firstWindow = waitForWindowOf(*first);
  ASSERT_TRUE(firstWindow);
  PostMessageW(firstWindow, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(firstWindow); }, endBoundMs));
  ASSERT_FALSE(first->exitStatus(0)) << "the first copy ended with its window; nothing here is closing";

  std::unique_ptr<ChildProgram> second = start();
  HWND secondWindow = waitForWindowOf(*second);
  ASSERT_TRUE(secondWindow) << "the second start showed no window; it ended with "
                            << second->exitStatus(0).value_or(~0u);
  EXPECT_EQ(first->exitStatus(0), std::optional<DWORD>(0)) << "the window opened before the first copy ended";
  EXPECT_EQ(programWindows(), (std::map<HWND, DWORD>{{secondWindow, second->id()}}));
  closeAndExpectItEnds(*second, secondWindow);
}

}  // namespace
