#include "shell/control_win32.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "shell/message_pump_win32.h"
#include "shell/runtime_win32.h"
#include "win32/environment.h"
#include "win32/files.h"
#include "win32/log_file.h"
#include "win32/utf16.h"

using namespace webview2;

namespace {

// After the browser process failed, a new control is made only after a pause,
// as the process that died may still hold the profile for a moment, and after
// longer ones while it fails. Then the window says to restart the program.
constexpr UINT pausesBeforeRecreating[] = {500, 1000, 2000, 4000};  // ms, one per attempt

// The control repeats its report while the page's renderer stays unresponsive;
// this many in a row and the page is loaded anew.
constexpr int unresponsiveReportsBeforeReload = 3;

// <executable's file name> in the user's roaming folder, found as the
// settings folder is; without one the same name in the temporary folder, as
// a relative name would be taken beside the executable, where the
// executable's own file has it.
std::wstring defaultProfileFolder() {
  std::wstring executable = executablePath();
  std::string name = toUtf8(executable.substr(executable.find_last_of(L"\\/") + 1));
  std::string roaming = roamingAppDataFolder();
  return toWide(joinPath(roaming.empty() ? temporaryFolder() : roaming, name));
}

Color opaque(uint32_t rgb) { return {0xff, BYTE(rgb >> 16), BYTE(rgb >> 8), BYTE(rgb)}; }

// A failed start may pass with a new environment (a runtime updated
// underneath us, say), except for these, which a new one would meet again.
bool mayPassWithNewEnvironment(HRESULT failure) {
  const HRESULT lasting[] = {
      HRESULT_FROM_WIN32(ERROR_INVALID_STATE),    // the profile is in use with other options
      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),   // no runtime
      HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),    // the runtime refuses this use
      HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),      // a file has the profile folder's name
      HRESULT_FROM_WIN32(ERROR_DISK_FULL),        // too many old runtimes are left
      E_ACCESSDENIED,                             // the profile folder can't be made
      E_ABORT,                                    // the window went while the control was being made
  };
  return std::find(std::begin(lasting), std::end(lasting), failure) == std::end(lasting);
}

// A failure's code as the control's documentation writes it: 0x80070002.
std::string hexCode(HRESULT result) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

Started failure(HRESULT result) {
  logLine("browser control not made: " + hexCode(result));
  return mayPassWithNewEnvironment(result) ? Started::FailedMayPass : Started::Failed;
}

}  // namespace

BrowserControl::BrowserControl(HWND window, const WindowRequest& request, Events events)
    : window_(window),
      request_(request),
      events_(std::move(events)),
      profileFolder_(request.profileFolder.empty() ? defaultProfileFolder() : toWide(request.profileFolder)) {}

BrowserControl::~BrowserControl() {
  if (controller_) controller_->Close();
}

// A failure that may pass is tried once more, with a new environment.
Started BrowserControl::start() {
  starting_ = true;
  Started started = makeControl();
  if (started == Started::FailedMayPass) started = makeControl();
  starting_ = false;
  return started;
}

Started BrowserControl::makeControl() {
  Started started = createController();
  if (started != Started::Ready) return started;
  if (!configureControl()) {
    logLine("browser control refused its handlers");
    return Started::Failed;
  }
  fit();
  minimised_ = IsIconic(window_);
  if (minimised_) controller_->put_IsVisible(FALSE);
  if (request_.keepFocused) controller_->MoveFocus(moveFocusProgrammatic);
  return Started::Ready;
}

// Creates an environment and a controller in the window, pumping this
// thread's messages until the control is ready or creation failed.
Started BrowserControl::createController() {
  struct Progress {
    bool finished = false;
    HRESULT result = E_FAIL;
    ComRef<Controller> controller;
  };
  auto progress = std::make_shared<Progress>();
  HWND parent = window_;

  auto onController = [progress](HRESULT result, Controller* controller) -> HRESULT {
    if (SUCCEEDED(result) && controller) progress->controller.share(controller);
    progress->result = SUCCEEDED(result) && !controller ? E_POINTER : result;
    progress->finished = true;
    return S_OK;
  };
  auto onEnvironment = [progress, parent, onController](HRESULT result, Environment* environment) -> HRESULT {
    if (SUCCEEDED(result) && !environment) result = E_POINTER;
    if (SUCCEEDED(result)) {
      result = withCallback<ControllerCompletedHandler>(
          [&](ControllerCompletedHandler* handler) { return environment->CreateCoreWebView2Controller(parent, handler); },
          onController);
    }
    if (FAILED(result)) {
      progress->result = result;
      progress->finished = true;
    }
    return S_OK;
  };
  HRESULT started = withCallback<EnvironmentCompletedHandler>(
      [&](EnvironmentCompletedHandler* handler) { return createEnvironment(profileFolder_, handler); }, onEnvironment);
  if (FAILED(started)) return failure(started);

  pumpMessages(window_, [&] { return progress->finished; });
  // The control answers E_ABORT when its parent goes while it is being made.
  if (!IsWindow(window_) || progress->result == E_ABORT) return Started::WindowClosed;
  if (!progress->controller) return failure(progress->result);
  controller_.share(progress->controller.get());
  control_ = ++controlsMade_;
  if (FAILED(controller_->get_CoreWebView2(webview_.receive())) || !webview_) return Started::Failed;
  scriptsPending_ = std::make_shared<int>(0);
  return Started::Ready;
}

bool BrowserControl::configureControl() {
  ComRef<Settings> settings;
  if (FAILED(webview_->get_Settings(settings.receive())) || !settings) return false;
  settings->put_AreDevToolsEnabled(request_.debug);
  settings->put_AreDefaultContextMenusEnabled(request_.debug);
  // Print, find, zoom and reload keys belong to a browser, not to this window.
  ComRef<Settings3> settings3;
  if (settings3.queryFrom(settings.get())) settings3->put_AreBrowserAcceleratorKeysEnabled(request_.debug);
  // The window's own colour until the page paints, rather than white.
  ComRef<Controller2> controller2;
  if (controller2.queryFrom(controller_.get())) controller2->put_DefaultBackgroundColor(opaque(request_.background));

  EventToken token;
  HRESULT results[] = {
      withCallback<WebMessageReceivedHandler>(
          [&](WebMessageReceivedHandler* handler) { return webview_->add_WebMessageReceived(handler, &token); },
          [this](WebView*, WebMessageReceivedEventArgs* args) { return onWebMessage(args); }),
      withCallback<NavigationStartingHandler>(
          [&](NavigationStartingHandler* handler) { return webview_->add_NavigationStarting(handler, &token); },
          [this](WebView*, NavigationStartingEventArgs* args) { return onNavigationStarting(args); }),
      // The program has one window: a page's request for another is refused.
      withCallback<NewWindowRequestedHandler>(
          [&](NewWindowRequestedHandler* handler) { return webview_->add_NewWindowRequested(handler, &token); },
          [](WebView*, NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); }),
      withCallback<PermissionRequestedHandler>(
          [&](PermissionRequestedHandler* handler) { return webview_->add_PermissionRequested(handler, &token); },
          [](WebView*, PermissionRequestedEventArgs* args) { return args->put_State(permissionDeny); }),
  };
  for (HRESULT result : results) {
    if (FAILED(result)) return false;
  }
  // A control that doesn't offer the event goes without recovery.
  withCallback<ProcessFailedHandler>(
      [&](ProcessFailedHandler* handler) { return webview_->add_ProcessFailed(handler, &token); },
      [window = window_, control = control_](WebView*, ProcessFailedEventArgs* args) {
        int kind = 0;
        if (SUCCEEDED(args->get_ProcessFailedKind(&kind))) {
          PostMessageW(window, processFailedMessage, WPARAM(kind), LPARAM(control));
        }
        return S_OK;
      });
  for (const std::wstring& script : scripts_) putScript(script);
  return true;
}

void BrowserControl::addScript(const std::wstring& script) {
  scripts_.push_back(script);
  if (!webview_) return;
  putScript(script);
  // A document that is already showing gets it too.
  withCallback<ExecuteScriptCompletedHandler>(
      [&](ExecuteScriptCompletedHandler* handler) { return webview_->ExecuteScript(script.c_str(), handler); },
      [](HRESULT, LPCWSTR) { return S_OK; });
}

void BrowserControl::putScript(const std::wstring& script) {
  std::shared_ptr<int> pending = scriptsPending_;
  ++*pending;
  HRESULT added = withCallback<AddScriptCompletedHandler>(
      [&](AddScriptCompletedHandler* handler) {
        return webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler);
      },
      [pending](HRESULT, LPCWSTR) {
        --*pending;
        return S_OK;
      });
  if (FAILED(added)) --*pending;  // a script the control refused gets no completion
}

// An added script is in place only once the control has said so: a document
// made sooner would go without it.
void BrowserControl::waitForScripts() {
  std::shared_ptr<int> pending = scriptsPending_;
  pumpMessages(window_, [&] { return *pending <= 0; });
}

void BrowserControl::load(const std::wstring& page) {
  page_ = page;
  loadPage();
}

void BrowserControl::loadPage() {
  leavePage();
  waitForScripts();
  if (!webview_ || page_.empty()) return;
  guard_.loading();  // before the call, in case the control announces the navigation within it
  if (FAILED(webview_->NavigateToString(page_.c_str()))) guard_.loadRefused();
}

// From now on nothing of the page that showed is answered, and its number
// is no longer the page's.
void BrowserControl::leavePage() {
  guard_.leaving();
  ++document_;
  events_.pageGone();
}

void BrowserControl::post(const std::wstring& json) {
  if (webview_ && guard_.showsPage()) webview_->PostWebMessageAsJson(json.c_str());
}

// Bound functions answer the page we loaded only: a message from any other
// document is dropped unanswered.
HRESULT BrowserControl::onWebMessage(WebMessageReceivedEventArgs* args) {
  CoText source, json;
  if (FAILED(args->get_Source(source.receive())) || !guard_.answers(source.str())) return S_OK;
  if (FAILED(args->get_WebMessageAsJson(json.receive()))) return S_OK;
  if (!events_.message(toUtf8(json.str()))) return S_OK;
  // Our page is up and calling: no later navigation is its own, and its
  // renderer is responsive.
  guard_.pageCalled();
  unresponsiveReports_ = 0;
  return S_OK;
}

// The window shows the page we loaded and nothing else: every other top-level
// navigation is cancelled.
HRESULT BrowserControl::onNavigationStarting(NavigationStartingEventArgs* args) {
  CoText uri;
  args->get_Uri(uri.receive());
  UINT64 id = 0;
  bool hasId = SUCCEEDED(args->get_NavigationId(&id));
  if (guard_.allowsNavigation(uri.str(), hasId ? std::optional<uint64_t>(id) : std::nullopt)) return S_OK;
  return args->put_Cancel(TRUE);
}

// Reload() can't serve here: the navigation rule above would cancel it. The
// page comes back from its text and reads the state anew.
void BrowserControl::processFailed(int kind, int control) {
  // A control being made is a new one; a report about an older one is stale.
  if (starting_ || control != control_) return;
  switch (kind) {
    case renderProcessUnresponsive:
      if (++unresponsiveReports_ < unresponsiveReportsBeforeReload) return;
      unresponsiveReports_ = 0;
      logLine("page's renderer unresponsive: page loaded again");
      loadPage();
      return;
    case renderProcessExited:
      unresponsiveReports_ = 0;
      logLine("page's renderer exited: page loaded again");
      loadPage();
      return;
    case browserProcessExited:
      // The browser process took every control of its environment with it: a
      // new environment and control get the same settings, handlers and
      // scripts, and the page. Each attempt waits its pause first.
      unresponsiveReports_ = 0;
      logLine("browser process exited: making a new control");
      drop();
      recreations_ = 0;
      SetTimer(window_, recreateTimer, pausesBeforeRecreating[0], nullptr);
      return;
    default:
      return;  // the GPU and helper processes come back by themselves; the page has no frames
  }
}

// One attempt, with a new environment as every attempt has; the next one
// waits its pause.
void BrowserControl::recreate() {
  KillTimer(window_, recreateTimer);
  starting_ = true;
  Started started = makeControl();
  starting_ = false;
  if (started == Started::Ready) {
    logLine("new browser control made");
    return loadPage();
  }
  if (started == Started::WindowClosed) return;
  drop();
  if (++recreations_ < std::size(pausesBeforeRecreating)) {
    SetTimer(window_, recreateTimer, pausesBeforeRecreating[recreations_], nullptr);
  } else {
    logLine("no browser control came back");
    events_.lost();
  }
}

void BrowserControl::fit() {
  if (!controller_) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

// Nothing of the control shows while the window is minimised; hidden, it spends less.
void BrowserControl::minimised(bool minimised) {
  if (controller_ && minimised != minimised_) controller_->put_IsVisible(!minimised);
  minimised_ = minimised;
}

// The control's own popups and its accessibility follow the window.
void BrowserControl::parentMoved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

bool BrowserControl::focus() {
  if (!controller_) return false;
  controller_->MoveFocus(moveFocusProgrammatic);
  return true;
}

// Close lets go of every handler the control holds, and they point here.
void BrowserControl::drop() {
  KillTimer(window_, recreateTimer);
  if (controller_) controller_->Close();
  webview_.reset();
  controller_.reset();
  if (control_) leavePage();
  control_ = 0;
  guard_.newControl();
}
