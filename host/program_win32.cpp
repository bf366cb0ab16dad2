#include "host/program_win32.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/bridge.h"
#include "host/log_folder_win32.h"
#include "host/logon_start_win32.h"
#include "names/program_names.h"
#include "host/location_times.h"
#include "host/window_request.h"
#include "page/control_page.h"
#include "shell/tray_win32.h"
#include "win32/environment.h"
#include "win32/files.h"
#include "win32/log_file.h"
#include "win32/registry.h"
#include "win32/utf16.h"

const char missingRuntimeNote[] = "Microsoft Edge WebView2 Runtime install karo: " FENRO_RUNTIME_PAGE;

void leaveMissingRuntimeNote() {
  replaceFileContent(joinPath(temporaryFolder(), "fenro-vpn-error.txt"), missingRuntimeNote);
}

namespace {

constexpr char productName[] = "Fenro VPN";
// What the notifications say, in the page's words.
constexpr char keptRunningNotice[] =
    "Proxy abhi bhi on hai \u2014 Fenro VPN yahan se dekhta rahega. Poora band karna ho to icon ke menu mein Quit.";
constexpr char answersAgainNotice[] = "Location phir se jawab de rahi hai.";
constexpr char changedByOthersNotice[] = "Proxy kisi aur ne badla, use waise hi chhoda.";

// The icons among the executable's resources (resources/fenro.rc).
constexpr TrayIcons trayIcons{2, 3, 4};

// Where the program remembers that it told the user, once, that it keeps
// running in the notification area.
constexpr wchar_t programKey[] = L"Software\\FenroVPN";
constexpr wchar_t toldValue[] = L"KeptRunningNoticeShown";

// What reaches the owner window's thread from the others.
enum Posted : WPARAM {
  changedByItself = 1,  // the watch: someone else's change let go, the warning came or went
  changedByCall,        // a connect or a disconnect from the page
  trayDisconnectDone,   // the menu's Disconnect
};

std::string text(const nlohmann::json& state, const char* name) {
  auto found = state.find(name);
  return found != state.end() && found->is_string() ? found->get<std::string>() : "";
}

TrayLook lookOf(const nlohmann::json& state) {
  const std::string label = text(state, "connected");
  if (!label.empty()) return {text(state, "warning").empty() ? TrayState::Connected : TrayState::NotAnswering, label};
  auto lost = state.find("values_lost");
  if (lost != state.end() && lost->is_boolean() && lost->get<bool>()) return {TrayState::ValuesLost, ""};
  return {TrayState::NotConnected, ""};
}

bool toldOfKeepingRunning() {
  RegistryKey key;
  return !openKey(HKEY_CURRENT_USER, programKey, KEY_QUERY_VALUE, key) && readInteger(key, toldValue).value_or(0) != 0;
}

void rememberToldOfKeepingRunning() {
  RegistryKey key;
  if (!createKey(HKEY_CURRENT_USER, programKey, KEY_SET_VALUE, key)) writeDword(key, toldValue, 1);
}

// This process's window of the program's class.
HWND ownWindow() {
  const std::wstring className = toWide(windowClassName);
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, className.c_str(), nullptr));) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

class Program {
 public:
  explicit Program(Settings& settings);
  int run(std::unique_ptr<Window> window);

 private:
  void adopt(std::unique_ptr<Window> window);
  void openWindow();
  void windowClosed();
  void waitWithoutWindow();
  // Without its owner window the program could neither be found nor asked to quit.
  bool staysWithoutWindow() const { return tray_.window() && (connected() || newsUnseen_); }
  bool connected() const { return !text(state_, "connected").empty(); }
  void refresh();
  void tellOfNews(const nlohmann::json& before);
  void notify(const char* what, const std::string& message);
  void posted(WPARAM what);
  void open();
  void disconnectFromTray();
  void quit();

  Bridge bridge_;  // settles the record an earlier run left
  Tray tray_;
  std::unique_ptr<Window> window_;  // while open
  nlohmann::json state_;            // the bridge's state as the icon shows it
  bool quitting_ = false;
  bool openWanted_ = false;
  bool newsUnseen_ = false;  // a notification of news the user hasn't opened the window on
  // The menu's Disconnect runs away from this thread, which the window needs.
  std::atomic<bool> disconnecting_ = false;
  std::mutex resultMutex_;
  std::string disconnectResult_;
  std::jthread disconnect_;  // last: joined first, while all it uses stands
};

Program::Program(Settings& settings)
    : bridge_(settings),
      tray_(trayWindowClassName, productName, trayIcons,
            TrayEvents{
                [this] { open(); },
                [this] { disconnectFromTray(); },
                [this] { quit(); },
                [this](WPARAM what) { posted(what); },
            }) {}

int Program::run(std::unique_ptr<Window> window) {
  if (window) adopt(std::move(window));
  refresh();
  // Told without a window, a start's own news (a proxy let go since the last run) is a notification too.
  if (!window_ && !text(state_, "notice").empty()) notify("the proxy let go at the start", text(state_, "notice"));
  // The watch's news reaches this thread, which tells the page or the user.
  bridge_.listen([this] { tray_.post(changedByItself); });
  bridge_.keepWatch();
  if (!window_ && !staysWithoutWindow()) logLine("not connected: nothing to watch from the notification area");
  for (;;) {
    if (window_) {
      window_->run();
      windowClosed();
    } else {
      waitWithoutWindow();
      if (openWanted_ && !quitting_) openWindow();
    }
    if (quitting_ || (!window_ && !staysWithoutWindow())) break;
  }
  // Nothing posts to the owner window once the bridge has no listener and the menu's disconnect is done.
  bridge_.listen(nullptr);
  if (disconnect_.joinable()) disconnect_.join();
  tray_.close();
  if (quitting_) logLine("quit: the proxy left as it is");
  return 0;
}

void Program::adopt(std::unique_ptr<Window> window) {
  openWanted_ = false;
  newsUnseen_ = false;
  window_ = std::move(window);
  window_->setSize(windowWidth, windowHeight, SizeHint::None);
  // A connect that hasn't switched by the time the window starts closing switches nothing.
  const std::stop_token closing = window_->closing();
  // Reading the state need not wait long for a connect that is checking its location.
  window_->bind("goState", makeBinding(std::function([this] { return bridge_.state(); })), Turn::MayGoAhead);
  window_->bind("goConnect", makeBinding(std::function([this, closing](const std::string& host, int64_t port,
                                                                       const std::string& label) {
                  std::string message = bridge_.connect(host, port, label, closing);
                  tray_.post(changedByCall);
                  return message;
                })));
  window_->bind("goDisconnect", makeBinding(std::function([this] {
                  std::string message = bridge_.disconnect();
                  tray_.post(changedByCall);
                  return message;
                })));
  // A location's check for the page's list and the log's folder share nothing with the record: they never wait their turn.
  window_->bind("goCheck", makeBinding(locationTime), Turn::Apart);
  window_->bind("goOpenLog", makeBinding(std::function([] { return openLogFolder(); })), Turn::Apart);
  window_->setHtml(std::string(controlPageHtml()));
  // A Quit while the control started.
  if (quitting_) window_->close();
}

void Program::openWindow() {
  openWanted_ = false;
  logLine("window opened from the notification area");
  CreatedWindow created = createWindow(windowRequest());
  if (created.window) return adopt(std::move(created.window));
  if (created.reason == NoWindow::NoBrowserControl) {
    leaveMissingRuntimeNote();
    logLine("no browser control: the missing-runtime note left");
    notify("no browser control", missingRuntimeNote);
  }
}

// The window is gone: its calls have ended, so the bridge is the program's own again.
void Program::windowClosed() {
  window_.reset();
  // The window's end asked this thread's loop to end; the program decides that.
  MSG quitMessage;
  PeekMessageW(&quitMessage, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  refresh();
  if (quitting_ || !connected()) return;
  logLine("window closed while connected: kept in the notification area, watching");
  if (toldOfKeepingRunning()) return;
  if (tray_.notify(productName, keptRunningNotice)) {
    logLine("notification: kept running in the notification area");
    rememberToldOfKeepingRunning();
  }
}

void Program::waitWithoutWindow() {
  MSG message;
  while (!quitting_ && !openWanted_ && staysWithoutWindow()) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      quitting_ = true;
      return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The icon shows the bridge's state, and the logon start follows the record.
void Program::refresh() {
  state_ = bridge_.state();
  tray_.show(lookOf(state_));
  settleLogonStart(connected());
}

void Program::notify(const char* what, const std::string& message) {
  if (!tray_.notify(productName, message)) return;
  logLine(std::string("notification: ") + what);
  newsUnseen_ = true;
}

// Without a window, the watch's news is a notification.
void Program::tellOfNews(const nlohmann::json& before) {
  const bool wasConnected = !text(before, "connected").empty();
  const std::string warningBefore = text(before, "warning"), warning = text(state_, "warning");
  if (wasConnected && !connected()) {
    std::string notice = text(state_, "notice");
    notify("the proxy let go", notice.empty() ? changedByOthersNotice : notice);
  } else if (connected() && warningBefore.empty() && !warning.empty()) {
    notify("the location not answering", warning);
  } else if (connected() && !warningBefore.empty() && warning.empty()) {
    notify("the location answers again", answersAgainNotice);
  }
}

void Program::posted(WPARAM what) {
  const nlohmann::json before = state_;
  refresh();
  switch (what) {
    case changedByItself:
      if (window_) {
        window_->tellPageStateChanged();
      } else {
        tellOfNews(before);
      }
      break;
    case changedByCall:
      break;
    case trayDisconnectDone: {
      if (disconnect_.joinable()) disconnect_.join();
      disconnecting_ = false;
      std::string message;
      {
        std::lock_guard<std::mutex> lock(resultMutex_);
        message.swap(disconnectResult_);
      }
      if (window_) {
        window_->tellPageStateChanged();
      } else if (!message.empty()) {
        notify("the disconnect's outcome", message);
      }
      break;
    }
  }
}

void Program::open() {
  if (!window_) {
    openWanted_ = true;
    return;
  }
  HWND window = ownWindow();
  if (!window) return;
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

void Program::disconnectFromTray() {
  if (disconnecting_.exchange(true)) return;
  logLine("disconnect from the notification area");
  if (disconnect_.joinable()) disconnect_.join();
  disconnect_ = std::jthread([this] {
    std::string message = bridge_.disconnect();
    {
      std::lock_guard<std::mutex> lock(resultMutex_);
      disconnectResult_ = std::move(message);
    }
    tray_.post(trayDisconnectDone);
  });
}

void Program::quit() {
  if (quitting_) return;
  quitting_ = true;
  if (window_) return window_->close();
  // A window still starting closes as its close button would close it.
  if (HWND starting = ownWindow()) PostMessageW(starting, WM_CLOSE, 0, 0);
}

}  // namespace

int runProgram(Settings& settings, std::unique_ptr<Window> window) {
  Program program(settings);
  return program.run(std::move(window));
}
