#include "host/bridge.h"

#include "proxy/address.h"
#include "proxy/proxy.h"
#include "win32/files.h"
#include "win32/log_file.h"

LocationAnswer (*locationCheck)(const std::string&, uint16_t, std::chrono::milliseconds) = checkLocation;
std::stop_token windowClosing;

namespace {

// What the page shows the user, besides the system's own error texts.
constexpr char noLocationMessage[] = "Location select karo.";
constexpr char locationSilentMessage[] = "Location jawab nahi de rahi — dusri location chuno.";
constexpr char locationWantsPasswordMessage[] = "Location password maang rahi hai — dusri location chuno.";
constexpr char settingsInUse[] = "Settings file kisi aur program ke use mein hai — thodi der baad try karo.";
constexpr char disconnectNotSaved[] = "Disconnect ho gaya, lekin settings save nahi hui.";
constexpr char policyControlsProxyMessage[] = "Proxy setting organisation ke control mein hai.";
constexpr char notTakenByWindowsMessage[] = "Windows ne proxy setting nahi li.";
constexpr char changedSinceSwitchMessage[] = "Proxy kisi aur ne badla, use waise hi chhoda.";
constexpr char windowClosedMessage[] = "Window band ho gayi, isliye connect nahi kiya.";
constexpr char locationNotAnsweringWarning[] =
    "Location jawab nahi de rahi — proxy abhi bhi on hai, chaho to disconnect karo.";
constexpr char valuesLostMessage[] =
    "Aapki purani proxy settings kho gayi — power button dabao to proxy band ho jayegi.";

// A failure in the page's words: the settings file that another program kept
// busy through every retry, else the system's own text.
std::string messageFor(WinError error) { return isInUse(error) ? settingsInUse : errorText(error); }

// A switch or restore that didn't go through, in the page's words.
std::string messageFor(const SwitchResult& result) {
  if (result.error) return messageFor(result.error);
  switch (result.refusal) {
    case Refusal::None: return "";
    case Refusal::PolicyControlsProxy: return policyControlsProxyMessage;
    case Refusal::NotTakenByWindows: return notTakenByWindowsMessage;
    case Refusal::ChangedSinceSwitch: return changedSinceSwitchMessage;
    case Refusal::ValuesLost: return valuesLostMessage;
  }
  return "";
}

// A switch's or a restore's outcome for the log, in English.
std::string outcomeOf(const SwitchResult& result) {
  if (result.error) return "failed, error " + std::to_string(result.error.code);
  switch (result.refusal) {
    case Refusal::None: return "done";
    case Refusal::PolicyControlsProxy: return "refused: policy controls the proxy";
    case Refusal::NotTakenByWindows: return "refused: not taken by Windows";
    case Refusal::ChangedSinceSwitch: return "done, parts someone else changed left as they are";
    case Refusal::ValuesLost: return "refused: the user's values are lost";
  }
  return "";
}

// The host and the port of an address the switch wrote ("host:port").
std::pair<std::string, uint16_t> hostAndPort(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, 0};
  uint16_t port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return {address.substr(0, colon), 0};
    port = uint16_t(port * 10 + (c - '0'));
  }
  return {address.substr(0, colon), port};
}

}  // namespace

// The record, taken for one bound function's run and given back at its end.
class Bridge::Turn {
 public:
  // A call that changes something waits for the record; goState doesn't.
  Turn(Bridge& bridge, const char* action) : bridge_(bridge) {
    std::unique_lock<std::mutex> lock(bridge_.mutex_);
    if (!action && bridge_.taken_) return;
    bridge_.free_.wait(lock, [&] { return !bridge_.taken_; });
    bridge_.taken_ = taken_ = true;
    bridge_.stateWhenTaken_ = bridge_.stateOfRecord(action ? action : "");
  }
  ~Turn() {
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(bridge_.mutex_);
    bridge_.taken_ = false;
    bridge_.free_.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool taken() const { return taken_; }

 private:
  Bridge& bridge_;
  bool taken_ = false;
};

Bridge::Bridge(Settings& settings) : settings_(settings) { settle(); }

Bridge::~Bridge() { stopWatching(); }

void Bridge::settle() {
  switch (settleRecord(settings_)) {
    case Found::NothingDue:
    case Found::Connected: valuesLost_ = false; break;
    case Found::LetGo:
      valuesLost_ = false;
      notice_ = changedSinceSwitchMessage;
      break;
    case Found::ValuesLost:
      valuesLost_ = true;
      notice_ = valuesLostMessage;
      break;
  }
}

// Brings the file up to what the program knows: read again when the start
// couldn't read it, and the record it holds settled as a start would; saved
// again when a save failed since, so the next start doesn't go by a record
// this run has moved on from.
WinError Bridge::catchUpWithTheFile(Patience patience) {
  if (settings_.fileUnread()) {
    settings_.rereadIfUnread(patience);
    if (!settings_.fileUnread()) settle();
  }
  return settings_.catchUp(patience);
}

nlohmann::json Bridge::stateOfRecord(const std::string& underWay) const {
  const Config& record = settings_.record();
  // A restore whose ProxyEnable write failed leaves our proxy on.
  const bool connected = record.State == Life::On || record.State == Life::Restoring;
  return {{"install_id", record.InstallID}, {"connected", connected ? record.Connected : ""},
          {"under_way", underWay},           {"warning", warning_},
          {"notice", notice_},               {"values_lost", valuesLost_}};
}

nlohmann::json Bridge::state() {
  Turn turn(*this, nullptr);
  if (!turn.taken()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateWhenTaken_;
  }
  catchUpWithTheFile(Patience::OneAttempt);
  std::lock_guard<std::mutex> lock(mutex_);
  return stateOfRecord("");
}

std::string Bridge::connect(const std::string& host, int64_t port, const std::string& label) {
  // The watch ends before the record is taken: a reconsider under way may be
  // waiting for it, and the switch's own writes are nobody else's.
  stopWatch();
  std::string message = connectInTurn(host, port, label);
  startWatch(FirstCheck::InTurn);
  return message;
}

std::string Bridge::connectInTurn(const std::string& host, int64_t port, const std::string& label) {
  Turn turn(*this, "connect");
  if (label.empty() || !isProxyHost(host) || !isProxyPort(port)) {
    logLine("connect refused: no location given");
    return noLocationMessage;
  }
  const std::string address = proxyAddress(host, port);
  if (valuesLost_) {
    logLine("connect to " + address + " refused: the user's values are lost");
    return valuesLostMessage;
  }
  // A proxy that doesn't answer would stop the user's whole web the moment it is switched on.
  LocationAnswer answer = locationCheck(host, uint16_t(port), locationAnswerTime);
  if (answer == LocationAnswer::WantsPassword) {
    logLine("connect to " + address + " refused: the location wants a password");
    return locationWantsPasswordMessage;
  }
  if (answer != LocationAnswer::Forwards) {
    logLine("connect to " + address + " refused: the location doesn't forward");
    return locationSilentMessage;
  }
  if (WinError error = catchUpWithTheFile(Patience::WaitOutHolds)) {
    logLine("connect to " + address + " refused: settings file, error " + std::to_string(error.code));
    return messageFor(error);
  }
  // Nobody is left to see a connection made after the window closed.
  if (windowClosing.stop_requested()) {
    logLine("connect to " + address + " abandoned: the window closed");
    return windowClosedMessage;
  }
  SwitchResult result = setSystemProxy(settings_, address, label);
  logLine("switch to " + address + ": " + outcomeOf(result));
  if (result) return messageFor(result);
  notice_.clear();
  return "";
}

std::string Bridge::disconnect() {
  stopWatch();
  std::string message = disconnectInTurn();
  // A restore that failed leaves our proxy on, still watched.
  startWatch(FirstCheck::InTurn);
  return message;
}

std::string Bridge::disconnectInTurn() {
  Turn turn(*this, "disconnect");
  // Without the file, the copy's record serves; without either, nothing says
  // what to put back.
  WinError unread = catchUpWithTheFile(Patience::WaitOutHolds);
  if (unread && settings_.fileUnread() && settings_.record().State == Life::Nothing) {
    logLine("restore refused: no record, error " + std::to_string(unread.code));
    return messageFor(unread);
  }
  const Life before = settings_.record().State;
  const std::string address = settings_.record().OurServer;
  SwitchResult result = clearSystemProxy(settings_);
  if (before == Life::Lost) logLine("manual proxy off, the user's values lost: " + outcomeOf(result));
  else if (before != Life::Nothing) logLine("restore from " + address + ": " + outcomeOf(result));
  if (!result.error) {
    notice_.clear();
    valuesLost_ = settings_.record().State == Life::Lost;
  }
  if (result) return messageFor(result);
  // The user's values are back, but the file still says connected until a
  // later call saves it.
  if (!settings_.saved()) return disconnectNotSaved;
  return "";
}

bool Bridge::connectedOnRecord() const {
  const Life state = settings_.record().State;
  return state == Life::On || state == Life::Restoring;
}

void Bridge::keepWatch(std::function<void()> tellPage) {
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watching_ = true;
    tellPage_ = std::move(tellPage);
  }
  startWatch(FirstCheck::AtOnce);
}

void Bridge::stopWatching() {
  stopWatch();
  std::lock_guard<std::mutex> lock(watchMutex_);
  watching_ = false;
}

void Bridge::startWatch(FirstCheck first) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  if (!watching_ || watch_) return;
  std::string address;
  {
    // Between two bound calls the record is nobody's: a read under the lock sees it whole.
    std::lock_guard<std::mutex> state(mutex_);
    if (!connectedOnRecord()) return;
    address = settings_.record().OurServer;
  }
  auto [host, port] = hostAndPort(address);
  WatchCallbacks callbacks;
  callbacks.reconsider = [this] { return reconsider(); };
  callbacks.newConnection = [this] { coverNewConnections(); };
  callbacks.check = [host, port] { return locationCheck(host, port, locationAnswerTime) == LocationAnswer::Forwards; };
  callbacks.warning = [this](bool on) { setWarning(on); };
  watch_ = std::make_unique<Watch>(std::move(callbacks), first);
  logLine("watch started over " + address);
}

void Bridge::stopWatch() {
  std::unique_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watch = std::move(watch_);
  }
  if (!watch) return;
  watch->stop();
  watch.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  warning_.clear();
}

bool Bridge::reconsider() {
  Turn turn(*this, "");
  if (!connectedOnRecord()) return false;
  if (ourProxyInForce(settings_.record())) {
    logLine("watch: the proxy setting changed, our proxy still in force");
    return true;
  }
  SwitchResult result = letGo(settings_);
  logLine("watch: someone else changed the proxy setting, let go: " + outcomeOf(result));
  // A restore that couldn't write keeps the record, and the watch over it.
  if (result.error) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notice_ = changedSinceSwitchMessage;
    warning_.clear();
  }
  tellPage();
  return false;
}

void Bridge::coverNewConnections() {
  Turn turn(*this, "");
  if (!connectedOnRecord()) return;
  Covered covered = ::coverNewConnections(settings_);
  if (covered.error) logLine("watch: a new connection not covered, save failed, error " + std::to_string(covered.error.code));
  else if (covered.connections) logLine("watch: " + std::to_string(covered.connections) + " new connection(s) covered");
}

void Bridge::setWarning(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    warning_ = on ? locationNotAnsweringWarning : "";
  }
  logLine(on ? "watch: the location failed two checks in a row" : "watch: the location answers again");
  tellPage();
}

void Bridge::tellPage() {
  std::function<void()> tell;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    tell = tellPage_;
  }
  if (tell) tell();
}
