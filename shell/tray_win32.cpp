#include "shell/tray_win32.h"

#include <windowsx.h>

#include <algorithm>

#include "win32/log_file.h"
#include "win32/system_calls.h"
#include "win32/utf16.h"

namespace {

constexpr size_t tooltipRoom = 127;  // szTip's 128 characters, with its terminator

// text cut to at most `room` UTF-16 units, never inside a surrogate pair,
// with an ellipsis where it was cut.
std::wstring cutTo(const std::wstring& text, size_t room) {
  if (text.size() <= room) return text;
  size_t end = room - 1;
  if (end > 0 && IS_HIGH_SURROGATE(text[end - 1])) --end;
  return text.substr(0, end) + L"\u2026";
}

// Copies text into a fixed field of the shell's structure, cut to fit.
template <size_t N>
void fill(wchar_t (&field)[N], const std::wstring& text) {
  std::wstring fitted = cutTo(text, N - 1);
  std::copy(fitted.begin(), fitted.end(), field);
  field[fitted.size()] = L'\0';
}

}  // namespace

std::wstring trayTooltip(const TrayLook& look) {
  const std::wstring head = L"Fenro VPN \u2014 ";
  switch (look.state) {
    case TrayState::NotConnected: return head + L"Not connected";
    case TrayState::ValuesLost: return head + L"Proxy on, your own settings lost";
    case TrayState::Connected:
    case TrayState::NotAnswering: break;
  }
  const std::wstring connected = head + L"Connected: ";
  const std::wstring tail = look.state == TrayState::NotAnswering ? L" (location not answering)" : L"";
  // A long label gives way; the state and its warning always show.
  return connected + cutTo(toWide(look.label), tooltipRoom - connected.size() - tail.size()) + tail;
}

Tray::Tray(const std::string& className, const std::string& title, TrayIcons icons, TrayEvents events)
    : className_(toWide(className)), icons_(icons), events_(std::move(events)) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW info{sizeof info};
  info.lpfnWndProc = windowProc;
  info.hInstance = instance;
  info.lpszClassName = className_.c_str();
  RegisterClassExW(&info);
  // Top-level, so that it hears the taskbar's broadcast; never shown, and
  // kept out of the task switcher should anything show it.
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW, className_.c_str(), toWide(title).c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                            nullptr, instance, this);
  if (!window_) logLine("notification area: no owner window, error " + std::to_string(GetLastError()));
}

Tray::~Tray() {
  close();
  UnregisterClassW(className_.c_str(), GetModuleHandleW(nullptr));
  if (icon_) DestroyIcon(icon_);
}

void Tray::close() {
  hide();
  if (window_) DestroyWindow(window_);
}

NOTIFYICONDATAW Tray::data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = trayIconId;
  data.uFlags = flags;
  data.uCallbackMessage = trayCallbackMessage;
  data.hIcon = icon_;
  fill(data.szTip, trayTooltip(look_));
  return data;
}

void Tray::loadIcon() {
  int id = look_.state == TrayState::Connected      ? icons_.connected
           : look_.state == TrayState::NotConnected ? icons_.notConnected
                                                    : icons_.notAnswering;
  HICON icon = id ? static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0))
                  : nullptr;
  // The shell copies the icon it is given, so the one before may go.
  if (icon_) DestroyIcon(icon_);
  icon_ = icon;
}

// Version 4 is asked for after every add: the shell doesn't keep it.
void Tray::add() {
  NOTIFYICONDATAW icon = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  added_ = systemCalls.notifyIcon(NIM_ADD, &icon);
  if (added_) {
    icon.uVersion = NOTIFYICON_VERSION_4;
    systemCalls.notifyIcon(NIM_SETVERSION, &icon);
  }
  if (!told_ || added_) logLine(added_ ? "notification-area icon shown" : "notification-area icon not shown: no notification area");
  told_ = !added_;
}

void Tray::show(const TrayLook& look) {
  if (!window_) return;
  const bool changed = !(look == look_) || !iconLoaded_;
  look_ = look;
  iconLoaded_ = true;
  wanted_ = true;
  if (changed) loadIcon();
  if (!added_) return add();
  if (!changed) return;
  NOTIFYICONDATAW icon = data(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  // A shell that lost the icon without telling is given it again.
  if (!systemCalls.notifyIcon(NIM_MODIFY, &icon)) add();
}

void Tray::hide() {
  wanted_ = false;
  if (!added_) return;
  NOTIFYICONDATAW icon = data(0);
  systemCalls.notifyIcon(NIM_DELETE, &icon);
  added_ = false;
}

bool Tray::notify(const std::string& title, const std::string& text) {
  if (!added_) return false;
  NOTIFYICONDATAW icon = data(NIF_INFO);
  fill(icon.szInfoTitle, toWide(title));
  fill(icon.szInfo, toWide(text));
  icon.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  return systemCalls.notifyIcon(NIM_MODIFY, &icon);
}

void Tray::post(WPARAM what) const {
  if (window_) PostMessageW(window_, trayPostedMessage, what, 0);
}

// The menu at the point the shell gives. The owner comes to the foreground
// first, or the menu wouldn't close when the user clicks elsewhere.
void Tray::showMenu(int x, int y) {
  HMENU menu = systemCalls.createPopupMenu();
  if (!menu) return;
  systemCalls.appendMenu(menu, MF_STRING, trayOpen, L"Open");
  if (look_.state == TrayState::Connected || look_.state == TrayState::NotAnswering) {
    systemCalls.appendMenu(menu, MF_STRING, trayDisconnect, L"Disconnect");
  }
  systemCalls.appendMenu(menu, MF_SEPARATOR, 0, nullptr);
  systemCalls.appendMenu(menu, MF_STRING, trayQuit, L"Quit");
  systemCalls.setMenuDefaultItem(menu, trayOpen, FALSE);
  systemCalls.setForegroundWindow(window_);
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  inMenu_ = true;
  UINT chosen = UINT(systemCalls.trackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align,
                                                x, y, window_, nullptr));
  inMenu_ = false;
  systemCalls.destroyMenu(menu);
  switch (chosen) {
    case trayOpen:
      if (events_.open) events_.open();
      break;
    case trayDisconnect:
      if (events_.disconnect) events_.disconnect();
      break;
    case trayQuit:
      if (events_.quit) events_.quit();
      break;
    default: {
      // Dismissed, by Esc perhaps: the keyboard goes back to the notification area.
      NOTIFYICONDATAW icon = data(0);
      if (added_) systemCalls.notifyIcon(NIM_SETFOCUS, &icon);
    }
  }
}

LRESULT Tray::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbarCreated_ && taskbarCreated_) {
    // A new taskbar has none of the icons the old one had.
    added_ = false;
    if (wanted_) {
      logLine("the taskbar was made again: the icon added again");
      add();
    }
    return 0;
  }
  switch (message) {
    case trayCallbackMessage:
      // Version 4: the event in the low word, the anchor point in wparam.
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
          showMenu(GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
          return 0;
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_LBUTTONDBLCLK:
        case NIN_BALLOONUSERCLICK:
          if (events_.open) events_.open();
          return 0;
      }
      return 0;
    case trayOpenMessage:
      if (events_.open) events_.open();
      return 0;
    case trayPostedMessage:
      if (events_.posted) events_.posted(wparam);
      return 0;
    case WM_CLOSE:
      // A menu left open would hold the program up until the user closed it.
      if (inMenu_) systemCalls.endMenu();
      if (events_.quit) events_.quit();
      return 0;
    case WM_ENDSESSION:
      if (wparam && events_.quit) events_.quit();
      return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

LRESULT CALLBACK Tray::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Tray*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY && self) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->window_ = nullptr;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return self ? self->handle(message, wparam, lparam) : DefWindowProcW(window, message, wparam, lparam);
}
