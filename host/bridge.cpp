#include "host/bridge.h"

#include "proxy/address.h"
#include "proxy/proxy.h"
#include "win32/files.h"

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
          {"under_way", underWay},           {"warning", ""},
          {"notice", notice_},               {"values_lost", valuesLost_}};
}

nlohmann::json Bridge::state() {
  Turn turn(*this, nullptr);
  if (!turn.taken()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateWhenTaken_;
  }
  catchUpWithTheFile(Patience::OneAttempt);
  return stateOfRecord("");
}

std::string Bridge::connect(const std::string& host, int64_t port, const std::string& label) {
  Turn turn(*this, "connect");
  if (label.empty() || !isProxyHost(host) || !isProxyPort(port)) return noLocationMessage;
  if (valuesLost_) return valuesLostMessage;
  // A proxy that doesn't answer would stop the user's whole web the moment it is switched on.
  LocationAnswer answer = locationCheck(host, uint16_t(port), locationAnswerTime);
  if (answer == LocationAnswer::WantsPassword) return locationWantsPasswordMessage;
  if (answer != LocationAnswer::Forwards) return locationSilentMessage;
  if (WinError error = catchUpWithTheFile(Patience::WaitOutHolds)) return messageFor(error);
  // Nobody is left to see a connection made after the window closed.
  if (windowClosing.stop_requested()) return windowClosedMessage;
  if (SwitchResult result = setSystemProxy(settings_, proxyAddress(host, port), label)) return messageFor(result);
  notice_.clear();
  return "";
}

std::string Bridge::disconnect() {
  Turn turn(*this, "disconnect");
  // Without the file, the copy's record serves; without either, nothing says
  // what to put back.
  WinError unread = catchUpWithTheFile(Patience::WaitOutHolds);
  if (unread && settings_.fileUnread() && settings_.record().State == Life::Nothing) return messageFor(unread);
  SwitchResult result = clearSystemProxy(settings_);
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
