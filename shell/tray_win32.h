#pragma once
// The program's icon in the notification area, as Windows documents it: added
// with NOTIFYICON_VERSION_4 set after every add, identified by its owner
// window and id (the program also runs from a portable folder, where an
// identity by GUID would tie the icon to one path), added again when the
// taskbar is made again, and removed before the program ends. Its owner is an
// ordinary top-level window that is never shown: a message-only window hears
// no broadcast, so it would never learn of a new taskbar. The owner also takes
// the program's own requests: WM_CLOSE (/close, the installer) to quit, and
// trayOpenMessage (a second start) to open the window.
// Every call to the shell and to the menu goes through the system-call table.

#include <windows.h>

#include <shellapi.h>

#include <functional>
#include <string>

// What the icon shows.
enum class TrayState {
  NotConnected,
  Connected,
  NotAnswering,  // connected, the location not answering its checks
  ValuesLost,    // a manual proxy in force, the user's own values lost
};

struct TrayLook {
  TrayState state = TrayState::NotConnected;
  std::string label;  // the connection's (UTF-8), while connected

  bool operator==(const TrayLook&) const = default;
};

// The tooltip for a look, within the 127 characters the shell shows.
std::wstring trayTooltip(const TrayLook& look);

// The menu's items, by their ids.
enum TrayCommand : UINT {
  trayOpen = 1,
  trayDisconnect = 2,
  trayQuit = 3,
};

// The icon's callback message, and a request another process posts to the
// owner window: open the window.
inline constexpr UINT trayCallbackMessage = WM_APP + 20;
inline constexpr UINT trayOpenMessage = WM_APP + 21;
// What Tray::post carries to the owner's thread.
inline constexpr UINT trayPostedMessage = WM_APP + 22;
// The icon's id among the owner window's.
inline constexpr UINT trayIconId = 1;

// The icons' resource ids in the executable, one for each look.
struct TrayIcons {
  int connected = 0;
  int notConnected = 0;
  int notAnswering = 0;
};

// What the user asks of the icon, on the owner window's thread.
struct TrayEvents {
  std::function<void()> open;        // Open, a click or double click, a notification clicked, a second start
  std::function<void()> disconnect;  // Disconnect
  std::function<void()> quit;        // Quit, WM_CLOSE, the session ending
  std::function<void(WPARAM)> posted;  // what Tray::post carried
};

class Tray {
 public:
  // Makes the owner window, of the given class; no icon yet.
  Tray(const std::string& className, const std::string& title, TrayIcons icons, TrayEvents events);
  // Removes the icon, then the owner window.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  HWND window() const { return window_; }

  // Shows the icon with this look: added the first time, changed afterwards.
  void show(const TrayLook& look);
  // Removes the icon, until the next show.
  void hide();
  // Removes the icon and the owner window for good: the program is ending,
  // and a start from now on waits for it to end rather than ask it to open.
  void close();
  // A notification from the icon (UTF-8; the title within 63 characters, the
  // text within 255), kept from the user's first hour after a logon or an upgrade.
  // False when there is no icon to show it from.
  bool notify(const std::string& title, const std::string& text);

  // From any thread: events.posted(what), on the owner window's thread.
  void post(WPARAM what) const;

 private:
  NOTIFYICONDATAW data(UINT flags) const;
  void add();
  void loadIcon();
  void showMenu(int x, int y);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  std::wstring className_;
  TrayIcons icons_;
  TrayEvents events_;
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  HICON icon_ = nullptr;  // the look's, loaded at the small icon's size
  bool iconLoaded_ = false;  // for look_, since the first show
  TrayLook look_;
  bool wanted_ = false;  // shown, as far as the program is concerned
  bool added_ = false;   // the shell has it
  bool told_ = false;    // the log has said whether the icon could be added
  bool inMenu_ = false;  // the menu is up, in its own loop on this thread
};
