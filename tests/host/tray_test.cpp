// The notification-area icon as the shell sees it, through the system-call
// table: what each add, change and removal asks of the shell, the version set
// after every add, the icon added again for a new taskbar, the tooltip and
// the menu for each state, and what the user's clicks and the program's
// requests do.

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/tray_win32.h"
#include "tests/support/system_call_override.h"
#include "win32/utf16.h"

namespace {

constexpr char testClass[] = "FenroTrayTest";

// What the stand-ins were asked, in order.
struct ShellCall {
  DWORD message;
  // A full copy, taken during the call, because the pointer the tray passes is good only until the
  // call returns. Later changes to the tray's own structure don't reach it.
  NOTIFYICONDATAW data;
};
std::vector<ShellCall> shellCalls;
// The answer to every message, not only to an add: while it is FALSE a change, an add and a
// removal are all refused, though each is still recorded.
BOOL shellAnswer = TRUE;

// Records before answering, so a refused call shows in shellCalls as well. An empty list therefore
// means the tray didn't even try.
BOOL WINAPI recordNotifyIcon(DWORD message, PNOTIFYICONDATAW data) {
  shellCalls.push_back({message, *data});
  return shellAnswer;
}

// Compared whole, so a wrong flag, id, text or position in a menu fails the test.
struct MenuItem {
  UINT flags;
  UINT_PTR id;
  std::wstring text;
  bool operator==(const MenuItem&) const = default;
};
std::vector<MenuItem> menuItems;
std::vector<std::string> menuSteps;  // "foreground", "track", "destroy"
UINT chosenCommand = 0;
const HMENU fakeMenu = reinterpret_cast<HMENU>(0x4d454e55);

// Emptying the list here leaves menuItems holding just the menu built last. menuSteps isn't
// emptied with it, so a test that opens several menus clears that itself.
HMENU WINAPI fakeCreatePopupMenu() {
  menuItems.clear();
  return fakeMenu;
}
// A separator may come with a null text, from which a std::wstring can't be made, so null is
// recorded as an empty text. The expected menus write their separators the same way.
BOOL WINAPI recordAppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
  EXPECT_EQ(menu, fakeMenu);
  menuItems.push_back({flags, id, text ? text : L""});
  return TRUE;
}
// Records nothing: a default item shows neither in the items nor in the steps the tests compare.
BOOL WINAPI fakeSetMenuDefaultItem(HMENU, UINT, UINT) { return TRUE; }
// Windows wants the owner in the foreground before a notification-area menu is tracked, or a click
// elsewhere doesn't dismiss the menu. Recording the step in the same list as "track" lets a test
// check that order.
BOOL WINAPI recordSetForegroundWindow(HWND) {
  menuSteps.push_back("foreground");
  return TRUE;
}
bool closeWhileInMenu = false;  // /close arrives while the menu is up
// With TPM_RETURNCMD the real call returns the chosen item's id instead of posting WM_COMMAND, so
// the flag is checked and the id returned in its place. The WM_CLOSE goes to a window of this same
// thread, so its handler runs to the end inside this call, just as it would inside the real menu's
// message loop.
BOOL WINAPI fakeTrackPopupMenu(HMENU menu, UINT flags, int, int, HWND owner, LPTPMPARAMS) {
  EXPECT_EQ(menu, fakeMenu);
  EXPECT_TRUE(flags & TPM_RETURNCMD);
  menuSteps.push_back("track");
  if (closeWhileInMenu) SendMessageW(owner, WM_CLOSE, 0, 0);
  return BOOL(chosenCommand);
}
// Recorded as "end", which falls between "track" and "destroy" when a menu is closed from within
// its own tracking.
BOOL WINAPI recordEndMenu() {
  menuSteps.push_back("end");
  return TRUE;
}
BOOL WINAPI recordDestroyMenu(HMENU menu) {
  EXPECT_EQ(menu, fakeMenu);
  menuSteps.push_back("destroy");
  return TRUE;
}

// Which events the tray raised.
struct Raised {
  int open = 0, disconnect = 0, quit = 0;
  std::vector<WPARAM> posted;
};

class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    shellCalls.clear();
    menuItems.clear();
    menuSteps.clear();
    shellAnswer = TRUE;
    chosenCommand = 0;
    closeWhileInMenu = false;
  }

  // The events hold this fixture's address, so the tray must go before the fixture does. The tests
  // keep it in a local, which ends with the test body while the overrides are still in place, so
  // the removal at its end is recorded too.
  std::unique_ptr<Tray> makeTray() {
    auto tray = std::make_unique<Tray>(testClass, "Fenro VPN", TrayIcons{}, TrayEvents{
                                                                                [this] { raised.open++; },
                                                                                [this] { raised.disconnect++; },
                                                                                [this] { raised.quit++; },
                                                                                [this](WPARAM what) { raised.posted.push_back(what); },
                                                                            });
    // An EXPECT, because a fatal ASSERT returns without a value and can't be used in a function
    // that returns one.
    EXPECT_TRUE(tray->window()) << "the owner window was not made";
    return tray;
  }

  // The shell's callback for the icon, as version 4 sends it.
  static void shellSays(const Tray& tray, UINT event, int x = 100, int y = 200) {
    // Version 4 packs the anchor point into wParam and puts the event in the low word of lParam,
    // the icon's id in the high word. With the defaults, x = 100 and y = 200 give a wParam of
    // 0x00C80064. The message is sent, not posted, so what it causes has happened when this
    // returns.
    SendMessageW(tray.window(), trayCallbackMessage, MAKEWPARAM(x, y), MAKELPARAM(event, trayIconId));
  }

  // Tests compare the whole list, so an extra call or a changed order fails as surely as a missing
  // one.
  static std::vector<DWORD> messages() {
    std::vector<DWORD> sent;
    for (const ShellCall& call : shellCalls) sent.push_back(call.message);
    return sent;
  }

  Raised raised;
  // As members, the overrides are made before SetUp and outlast any tray local to a test body.
  OverrideSystemCall<decltype(SystemCalls::notifyIcon)> notify{&SystemCalls::notifyIcon, recordNotifyIcon};
  OverrideSystemCall<decltype(SystemCalls::createPopupMenu)> create{&SystemCalls::createPopupMenu, fakeCreatePopupMenu};
  OverrideSystemCall<decltype(SystemCalls::appendMenu)> append{&SystemCalls::appendMenu, recordAppendMenu};
  OverrideSystemCall<decltype(SystemCalls::setMenuDefaultItem)> defaultItem{&SystemCalls::setMenuDefaultItem,
                                                                             fakeSetMenuDefaultItem};
  OverrideSystemCall<decltype(SystemCalls::setForegroundWindow)> foreground{&SystemCalls::setForegroundWindow,
                                                                             recordSetForegroundWindow};
  OverrideSystemCall<decltype(SystemCalls::trackPopupMenu)> track{&SystemCalls::trackPopupMenu, fakeTrackPopupMenu};
  OverrideSystemCall<decltype(SystemCalls::destroyMenu)> destroy{&SystemCalls::destroyMenu, recordDestroyMenu};
  OverrideSystemCall<decltype(SystemCalls::endMenu)> end{&SystemCalls::endMenu, recordEndMenu};
};

const std::string frankfurt = "Germany \u00b7 Frankfurt";

TEST(TrayTooltip, NamesTheStateWithinTheShellsRoom) {
  const std::string longCity(200, 'x');
  // A label whose cut would fall inside an emoji's surrogate pair.
  const std::string emojiAtTheCut = std::string(77, 'a') + "\U0001F600" + "bbbb";
  struct Case {
    const char* name;
    TrayLook look;
    std::wstring expected;
  } cases[] = {
      {"not connected", {TrayState::NotConnected, ""}, L"Fenro VPN \u2014 Not connected"},
      {"connected", {TrayState::Connected, frankfurt}, L"Fenro VPN \u2014 Connected: Germany \u00b7 Frankfurt"},
      {"the location not answering", {TrayState::NotAnswering, frankfurt},
       L"Fenro VPN \u2014 Connected: Germany \u00b7 Frankfurt (location not answering)"},
      {"the user's values lost", {TrayState::ValuesLost, ""}, L"Fenro VPN \u2014 Proxy on, your own settings lost"},
      {"a label too long", {TrayState::Connected, "Germany \u00b7 " + longCity},
       L"Fenro VPN \u2014 Connected: Germany \u00b7 " + std::wstring(127 - 33 - 1, L'x') + L"\u2026"},
      {"a label too long, not answering", {TrayState::NotAnswering, longCity},
       L"Fenro VPN \u2014 Connected: " + std::wstring(127 - 23 - 25 - 1, L'x') + L"\u2026 (location not answering)"},
      {"an emoji at the cut", {TrayState::NotAnswering, emojiAtTheCut},
       L"Fenro VPN \u2014 Connected: " + std::wstring(77, L'a') + L"\u2026 (location not answering)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring tip = trayTooltip(c.look);
    EXPECT_EQ(tip, c.expected);
    // The emoji case ends one short of the limit. Of its label 78 units would fit, but the 78th is
    // the first half of the pair, so the whole emoji goes and 77 a's stay: 23 + 77 + 1 + 25 = 126.
    EXPECT_LE(tip.size(), 127u);
  }
}

TEST_F(TrayTest, AddedWithVersionFourThenChangedOnlyWhenTheLookChanges) {
  auto tray = makeTray();
  EXPECT_TRUE(shellCalls.empty()) << "no icon before the first show";

  tray->show({TrayState::Connected, frankfurt});
  ASSERT_EQ(messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
  // Refers into shellCalls, so it is good only until the list is cleared or grows.
  const NOTIFYICONDATAW& added = shellCalls[0].data;
  EXPECT_EQ(added.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(added.hWnd, tray->window());
  EXPECT_EQ(added.uID, trayIconId);
  // Compared for equality, so an added NIF_GUID would fail. NIF_SHOWTIP is needed because under
  // version 4 the shell otherwise leaves the standard tooltip out.
  EXPECT_EQ(added.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP)) << "identified by window and id, not GUID";
  EXPECT_EQ(added.uCallbackMessage, trayCallbackMessage);
  EXPECT_EQ(std::wstring(added.szTip), L"Fenro VPN \u2014 Connected: Germany \u00b7 Frankfurt");
  EXPECT_EQ(shellCalls[1].data.uVersion, UINT(NOTIFYICON_VERSION_4));
  EXPECT_EQ(shellCalls[1].data.uID, trayIconId);

  shellCalls.clear();
  tray->show({TrayState::Connected, frankfurt});
  EXPECT_TRUE(shellCalls.empty()) << "the same look asks nothing of the shell";

  // The label is the same as before; the state alone makes this a new look.
  tray->show({TrayState::NotAnswering, frankfurt});
  ASSERT_EQ(messages(), std::vector<DWORD>{NIM_MODIFY});
  EXPECT_EQ(std::wstring(shellCalls[0].data.szTip),
            L"Fenro VPN \u2014 Connected: Germany \u00b7 Frankfurt (location not answering)");

  // A shell that lost the icon without saying so gets it added again, with its version.
  shellCalls.clear();
  // The change is refused, and so is the add that follows it, which is why no version is set. The
  // tray must then remember that it has no icon, so that the next show starts with an add and not
  // a change.
  shellAnswer = FALSE;
  tray->show({TrayState::NotConnected, ""});
  EXPECT_EQ(messages(), (std::vector<DWORD>{NIM_MODIFY, NIM_ADD}));
  shellAnswer = TRUE;
  shellCalls.clear();
  tray->show({TrayState::Connected, frankfurt});
  EXPECT_EQ(messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION})) << "not added: added at the next show";
}

TEST_F(TrayTest, ANewTaskbarGetsTheIconAgainWithItsVersion) {
  // Windows gives one number for this name to every program that registers it, so the test can
  // send the same message the shell broadcasts when its taskbar is made.
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  auto tray = makeTray();
  SendMessageW(tray->window(), taskbarCreated, 0, 0);
  EXPECT_TRUE(shellCalls.empty()) << "nothing shown, nothing added";

  tray->show({TrayState::Connected, frankfurt});
  // Twice, because adding the icon again must not use up the look that the next restart needs.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    shellCalls.clear();
    SendMessageW(tray->window(), taskbarCreated, 0, 0);
    ASSERT_EQ(messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
    EXPECT_EQ(std::wstring(shellCalls[0].data.szTip), L"Fenro VPN \u2014 Connected: Germany \u00b7 Frankfurt");
    EXPECT_EQ(shellCalls[1].data.uVersion, UINT(NOTIFYICON_VERSION_4));
  }

  // A shell with no notification area yet: the add fails, and no version is set.
  shellCalls.clear();
  shellAnswer = FALSE;
  SendMessageW(tray->window(), taskbarCreated, 0, 0);
  EXPECT_EQ(messages(), std::vector<DWORD>{NIM_ADD});

  shellCalls.clear();
  // After the failed add there is no icon, so hiding asks for no removal, yet it still has to drop
  // the look. The shell is still refusing here, but an attempted add would be recorded, so the
  // empty list below shows that none was made.
  tray->hide();
  EXPECT_TRUE(shellCalls.empty()) << "no icon to remove";
  SendMessageW(tray->window(), taskbarCreated, 0, 0);
  EXPECT_TRUE(shellCalls.empty()) << "hidden, so not added again";
}

TEST_F(TrayTest, RemovedBeforeItsOwnerGoes) {
  // Kept outside the block, since the tray can't be asked for its window once it has gone.
  HWND owner = nullptr;
  {
    auto tray = makeTray();
    owner = tray->window();
    tray->show({TrayState::NotConnected, ""});
    shellCalls.clear();
  }
  ASSERT_EQ(messages(), std::vector<DWORD>{NIM_DELETE});
  EXPECT_EQ(shellCalls[0].data.hWnd, owner);
  EXPECT_EQ(shellCalls[0].data.uID, trayIconId);
  EXPECT_FALSE(IsWindow(owner));

  // Closed for good before it goes: removed once, its owner gone.
  {
    auto tray = makeTray();
    owner = tray->window();
    tray->show({TrayState::NotConnected, ""});
    shellCalls.clear();
    // Does at once what the destructor would do, and leaves window() null. The destructor then
    // runs at the end of the block, and the check after it shows that it asks for no second
    // removal.
    tray->close();
    EXPECT_EQ(messages(), std::vector<DWORD>{NIM_DELETE});
    EXPECT_FALSE(IsWindow(owner));
    EXPECT_EQ(tray->window(), nullptr);
    shellCalls.clear();
  }
  EXPECT_TRUE(shellCalls.empty());

  auto tray = makeTray();
  tray->show({TrayState::NotConnected, ""});
  shellCalls.clear();
  tray->hide();
  EXPECT_EQ(messages(), std::vector<DWORD>{NIM_DELETE});
  shellCalls.clear();
  tray.reset();
  EXPECT_TRUE(shellCalls.empty()) << "removed once";
}

TEST_F(TrayTest, ANotificationRespectsQuietTime) {
  auto tray = makeTray();
  // A notification is a change to an icon already added, so without one it is refused before the
  // shell is asked.
  EXPECT_FALSE(tray->notify("Fenro VPN", "Proxy abhi bhi on hai")) << "no icon to show it from";
  EXPECT_TRUE(shellCalls.empty());
  tray->show({TrayState::Connected, frankfurt});
  shellCalls.clear();
  const std::string longText(400, 'y');
  EXPECT_TRUE(tray->notify("Fenro VPN", longText));
  ASSERT_EQ(messages(), std::vector<DWORD>{NIM_MODIFY});
  const NOTIFYICONDATAW& info = shellCalls[0].data;
  EXPECT_TRUE(info.uFlags & NIF_INFO);
  // The second flag tells the shell not to show the notification during the user's quiet time.
  EXPECT_EQ(info.dwInfoFlags, DWORD(NIIF_INFO | NIIF_RESPECT_QUIET_TIME));
  EXPECT_EQ(std::wstring(info.szInfoTitle), L"Fenro VPN");
  // szInfo holds 256 units with its null. Of the 400 y's 254 stay, and the ellipsis makes 255.
  EXPECT_EQ(std::wstring(info.szInfo), std::wstring(254, L'y') + L"\u2026") << "cut within the shell's 255";
}

TEST_F(TrayTest, TheMenuOffersDisconnectOnlyWhileConnected) {
  const std::vector<MenuItem> connectedMenu{
      {MF_STRING, trayOpen, L"Open"}, {MF_STRING, trayDisconnect, L"Disconnect"}, {MF_SEPARATOR, 0, L""},
      {MF_STRING, trayQuit, L"Quit"}};
  const std::vector<MenuItem> plainMenu{{MF_STRING, trayOpen, L"Open"}, {MF_SEPARATOR, 0, L""}, {MF_STRING, trayQuit, L"Quit"}};
  struct Case {
    const char* name;
    TrayState state;
    std::vector<MenuItem> items;
  } cases[] = {
      {"connected", TrayState::Connected, connectedMenu},
      {"connected, the location not answering", TrayState::NotAnswering, connectedMenu},
      {"not connected", TrayState::NotConnected, plainMenu},
      {"the user's values lost", TrayState::ValuesLost, plainMenu},
  };
  auto tray = makeTray();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every state gets the same label, even those with no connection, so it is the state that
    // decides whether Disconnect is offered.
    tray->show({c.state, frankfurt});
    menuSteps.clear();
    shellSays(*tray, WM_CONTEXTMENU);
    EXPECT_EQ(menuItems, c.items);
    // Also guards the check above: had no menu opened, menuItems would still hold the previous
    // case's items, but the steps would be empty.
    EXPECT_EQ(menuSteps, (std::vector<std::string>{"foreground", "track", "destroy"}))
        << "the owner comes forward before the menu shows, and the menu goes after";
  }
}

TEST_F(TrayTest, TheUsersChoicesReachTheProgram) {
  struct Case {
    const char* name;
    UINT event;      // the shell's callback event
    UINT chosen;     // the menu's answer, for WM_CONTEXTMENU
    int open, disconnect, quit;
    bool focusBack;  // the keyboard given back to the notification area
  } cases[] = {
      {"Open from the menu", WM_CONTEXTMENU, trayOpen, 1, 0, 0, false},
      {"Disconnect from the menu", WM_CONTEXTMENU, trayDisconnect, 0, 1, 0, false},
      {"Quit from the menu", WM_CONTEXTMENU, trayQuit, 0, 0, 1, false},
      {"the menu dismissed", WM_CONTEXTMENU, 0, 0, 0, 0, true},
      {"a click", NIN_SELECT, 0, 1, 0, 0, false},
      {"Enter on the icon", NIN_KEYSELECT, 0, 1, 0, 0, false},
      {"a double click", WM_LBUTTONDBLCLK, 0, 1, 0, 0, false},
      {"a notification clicked", NIN_BALLOONUSERCLICK, 0, 1, 0, 0, false},
      {"the mouse moving over it", WM_MOUSEMOVE, 0, 0, 0, 0, false},
  };
  auto tray = makeTray();
  tray->show({TrayState::Connected, frankfurt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raised = {};
    shellCalls.clear();
    chosenCommand = c.chosen;
    shellSays(*tray, c.event);
    EXPECT_EQ(raised.open, c.open);
    EXPECT_EQ(raised.disconnect, c.disconnect);
    EXPECT_EQ(raised.quit, c.quit);
    // Only a dismissed menu sends NIM_SETFOCUS. A choice, a click or a mouse move must ask nothing
    // of the shell.
    EXPECT_EQ(messages(), c.focusBack ? std::vector<DWORD>{NIM_SETFOCUS} : std::vector<DWORD>{});
  }
}

// The installer's /close while the user has the menu up: the menu goes, and the program quits.
TEST_F(TrayTest, AQuitAskedForWhileTheMenuIsUpClosesTheMenu) {
  auto tray = makeTray();
  tray->show({TrayState::Connected, frankfurt});
  closeWhileInMenu = true;
  // chosenCommand is still 0, so the menu itself reports no choice and the one quit counted below
  // comes from the WM_CLOSE.
  shellSays(*tray, WM_CONTEXTMENU);
  EXPECT_EQ(menuSteps, (std::vector<std::string>{"foreground", "track", "end", "destroy"}));
  EXPECT_EQ(raised.quit, 1);
  menuSteps.clear();
  // The tray has to know that its menu has gone: the same message now raises quit without calling
  // EndMenu.
  SendMessageW(tray->window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(menuSteps, std::vector<std::string>{}) << "no menu to end";
  EXPECT_EQ(raised.quit, 2);
}

// No icon is shown in this test: the owner window takes these requests from the moment the tray is
// made.
TEST_F(TrayTest, TheRunningCopysRequestsAndPostsArriveOnItsThread) {
  auto tray = makeTray();
  struct Case {
    const char* name;
    UINT message;
    WPARAM wparam;
    int open, quit;
  } cases[] = {
      {"/close and the installer", WM_CLOSE, 0, 0, 1},
      {"the session ending", WM_ENDSESSION, TRUE, 0, 1},
      {"the session not ending after all", WM_ENDSESSION, FALSE, 0, 0},
      {"a second start", trayOpenMessage, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raised = {};
    SendMessageW(tray->window(), c.message, c.wparam, 0);
    EXPECT_EQ(raised.open, c.open);
    EXPECT_EQ(raised.quit, c.quit);
    // Windows' default handling of WM_CLOSE destroys the window, so this holds only if the tray
    // handles the message itself and just raises quit.
    EXPECT_TRUE(IsWindow(tray->window())) << "the program decides when its owner window goes";
  }

  raised = {};
  // This thread handles no messages while it waits in join, so a post that waited for an answer
  // would hang here. It must only queue the value, which the loop below then delivers on the
  // tray's own thread.
  std::thread([&] { tray->post(7); }).join();
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_EQ(raised.posted, std::vector<WPARAM>{7});
}

}  // namespace
