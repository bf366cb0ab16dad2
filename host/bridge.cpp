#include "host/bridge.h"

#include <windows.h>

#include <optional>

#include "proxy/address.h"
#include "proxy/proxy.h"
#include "win32/files.h"
#include "win32/log_file.h"
#include "win32/registry.h"
#include "win32/utf16.h"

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

// What a state says, apart from the call under way: whether a listener has news.
nlohmann::json withoutUnderWay(nlohmann::json state) {
  state.erase("under_way");
  return state;
}

// Whether each legacy value a restore put back from the record is in force
// exactly as saved. A restore that put every part back wrote them last, so
// any other value now is someone else's, written since.
bool savedValuesInForce(const Config& record) {
  RegistryKey key;
  if (openKey(HKEY_CURRENT_USER, internetSettingsKey, KEY_QUERY_VALUE, key)) return true;  // nothing to judge by
  for (const SavedValue& saved : record.PrevValues) {
    RegistryValue now;
    if (readValue(key, toWide(saved.Name).c_str(), now)) return true;
    const RegistryValue wanted = saved.Present ? RegistryValue{true, saved.Type, saved.Data} : RegistryValue{};
    if (now != wanted) return false;
  }
  return true;
}

}  // namespace


Bridge::Bridge(Settings& settings, LocationCheck check) : settings_(settings), check_(std::move(check)) {
  line_.call<bool>([this] {
    settle();
    publish("");
    return true;
  });
}

Bridge::~Bridge() {
  // The watch posts to the line: it ends first, then the line after the
  // tasks it and the callers posted.
  line_.call<bool>([this] {
    watching_ = false;
    stopWatch();
    return true;
  });
  line_.end();
}

// A bound call's work as a task on the line, named in "under_way" while it
// runs, and the caller waits for its answer.
std::string Bridge::runCall(const char* name, std::function<std::string()> work) {
  std::optional<std::string> answer = line_.call<std::string>([&] {
    publish(name);
    std::string message = work();
    endTask();
    publish("");
    return message;
  });
  // Only a call that comes while the bridge is ending finds no line.
  return answer.value_or(errorText(WinError{ERROR_OPERATION_ABORTED}));
}

// News from the watch or goState as a task on the line: the page hears when
// it changed what goState says.
void Bridge::postEvent(std::function<void()> work) {
  line_.post([this, work = std::move(work)] {
    const nlohmann::json before = withoutUnderWay(stateOfRecord(""));
    work();
    endTask();
    ++news_;
    publish("");
    if (withoutUnderWay(stateOfRecord("")) != before) tellListener();
  });
}

void Bridge::publish(const std::string& underWay) {
  Published now{stateOfRecord(underWay), settings_.fileUnread() || !settings_.saved(), news_};
  {
    std::lock_guard<std::mutex> lock(publishedMutex_);
    published_ = std::move(now);
  }
  newsChanged_.notify_all();
}

uint64_t Bridge::newsHandled() const {
  std::lock_guard<std::mutex> lock(publishedMutex_);
  return published_.news;
}

bool Bridge::waitForNewsBeyond(uint64_t beyond, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(publishedMutex_);
  return newsChanged_.wait_for(lock, within, [&] { return published_.news > beyond; });
}

nlohmann::json Bridge::stateOfRecord(const std::string& underWay) const {
  const Config& record = settings_.record();
  const bool connected = connectedOnRecord();
  return {{"install_id", record.InstallID},
          {"connected", connected ? record.Connected : ""},
          {"under_way", underWay},
          {"warning", warning_},
          {"notice", notice_},
          {"values_lost", valuesLost_},
          {"since", connected ? record.Since : 0}};
}

nlohmann::json Bridge::state() {
  Published now;
  {
    std::lock_guard<std::mutex> lock(publishedMutex_);
    now = published_;
  }
  // The line catches up with the file in its own time; the page hears if
  // that changes anything.
  if (now.fileBehind && !catchUpPosted_.exchange(true)) {
    postEvent([this] {
      catchUpPosted_ = false;
      catchUpWithTheFile(Patience::OneAttempt);
    });
  }
  return now.state;
}

std::string Bridge::connect(const std::string& host, int64_t port, const std::string& label, std::stop_token abandon) {
  return runCall("connect", [&] { return connectOnLine(host, port, label, abandon); });
}

std::string Bridge::disconnect() {
  return runCall("disconnect", [this] { return disconnectOnLine(); });
}

void Bridge::keepWatch() {
  line_.call<bool>([this] {
    watching_ = true;
    // A connected start hasn't checked its location yet.
    followRecordWithWatch(FirstCheck::AtOnce);
    return true;
  });
}

void Bridge::listen(std::function<void()> stateChanged) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listener_ = std::move(stateChanged);
}

void Bridge::finishTasks() {
  line_.call<bool>([] { return true; });
}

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

std::string Bridge::connectOnLine(const std::string& host, int64_t port, const std::string& label,
                                  const std::stop_token& abandon) {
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
  const LocationAnswer answer = check_(host, uint16_t(port), locationAnswerTime);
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
  if (abandon.stop_requested()) {
    logLine("connect to " + address + " abandoned: the window closed");
    return windowClosedMessage;
  }
  // Heard from before the first write on: whatever anyone else writes
  // meanwhile is heard, and the task's end judges it against what we wrote.
  if (!watch_) watchOver(address, FirstCheck::InTurn);
  const SwitchResult result = setSystemProxy(settings_, address, label);
  logLine("switch to " + address + ": " + outcomeOf(result));
  if (result.refusal == Refusal::ChangedSinceSwitch) notice_ = changedSinceSwitchMessage;
  if (result) return messageFor(result);
  notice_.clear();
  // Someone else's write between ours and now takes over at once.
  if (letGoUnlessOurs()) return changedSinceSwitchMessage;
  return "";
}

std::string Bridge::disconnectOnLine() {
  // Without the file, the copy's record serves; without either, nothing says
  // what to put back.
  WinError unread = catchUpWithTheFile(Patience::WaitOutHolds);
  if (unread && settings_.fileUnread() && settings_.record().State == Life::Nothing) {
    logLine("restore refused: no record, error " + std::to_string(unread.code));
    return messageFor(unread);
  }
  const Config before = settings_.record();
  // The watch stays on through the restore: what it hears is judged against
  // what the record says we wrote, and a restore that fails is still watched.
  const SwitchResult result = clearSystemProxy(settings_);
  if (before.State == Life::Lost) logLine("manual proxy off, the user's values lost: " + outcomeOf(result));
  else if (before.State != Life::Nothing) logLine("restore from " + before.OurServer + ": " + outcomeOf(result));
  if (!result.error) {
    notice_ = result.refusal == Refusal::ChangedSinceSwitch ? changedSinceSwitchMessage : "";
    valuesLost_ = settings_.record().State == Life::Lost;
  }
  if (result) return messageFor(result);
  // Someone else's write between the restore's and now is theirs to keep, and said.
  if (before.State != Life::Nothing && before.State != Life::Lost && !savedValuesInForce(before)) {
    logLine("restore from " + before.OurServer + ": someone else changed the proxy setting meanwhile, left as they set it");
    notice_ = changedSinceSwitchMessage;
    return changedSinceSwitchMessage;
  }
  // The user's values are back, but the file still says connected until a
  // later call saves it.
  if (!settings_.saved()) return disconnectNotSaved;
  return "";
}

bool Bridge::connectedOnRecord() const {
  const Life state = settings_.record().State;
  // A restore whose ProxyEnable write failed leaves our proxy on.
  return state == Life::On || state == Life::Restoring;
}

// Every task ends with the watch following the record, and what is in force
// judged against what the record says we wrote.
void Bridge::endTask() {
  followRecordWithWatch(FirstCheck::InTurn);
  if (settings_.record().State == Life::On) letGoUnlessOurs();
}

// Lets go, with the notice, when the proxy in force is no longer the one the
// record says we wrote. True when it let go.
bool Bridge::letGoUnlessOurs() {
  if (!connectedOnRecord() || ourProxyInForce(settings_.record())) return false;
  letGoOfTheirs();
  return !connectedOnRecord();
}

void Bridge::letGoOfTheirs() {
  const SwitchResult result = letGo(settings_);
  logLine("watch: someone else changed the proxy setting, let go: " + outcomeOf(result));
  // A restore that couldn't write keeps the record, and the watch over it.
  if (result.error) return;
  notice_ = changedSinceSwitchMessage;
  warning_.clear();
  followRecordWithWatch(FirstCheck::InTurn);
}

void Bridge::followRecordWithWatch(FirstCheck first) {
  if (!watching_ || !connectedOnRecord()) {
    stopWatch();
    return;
  }
  // A watch over the location before checks the wrong one. There is one
  // watch at a time, so the new one begins once the old one has ended:
  // what anyone wrote between is judged at the task's end, after this.
  const std::string& address = settings_.record().OurServer;
  if (!watch_ || watchedAddress_ != address) watchOver(address, first);
}

void Bridge::watchOver(const std::string& address, FirstCheck first) {
  if (!watching_) return;
  stopWatch();
  const uint64_t number = ++watchNumber_;
  // Each piece of news goes to the line, where it is dropped once this watch is over.
  auto post = [this, number](std::function<void()> news) {
    postEvent([this, number, news = std::move(news)] {
      if (number == watchNumber_ && watch_) news();
    });
  };
  WatchCallbacks callbacks;
  callbacks.changed = [this, post] { post([this] { reconsider(); }); };
  callbacks.newConnection = [this, post] { post([this] { coverNewConnections(); }); };
  callbacks.warning = [this, post](bool on) { post([this, on] { setWarning(on); }); };
  // An address the record holds that isn't one of ours is checked as never answering.
  const std::optional<ProxyHostPort> location = splitProxyAddress(address);
  callbacks.check = [check = check_, location] {
    return location && check(location->host, location->port, locationAnswerTime) == LocationAnswer::Forwards;
  };
  watch_ = std::make_unique<Watch>(std::move(callbacks), first);
  watchedAddress_ = address;
  logLine("watch started over " + address);
}

void Bridge::stopWatch() {
  if (!watch_) return;
  // Its callbacks only post to the line, so its end never waits for the line.
  watch_.reset();
  watchedAddress_.clear();
  warning_.clear();
}

void Bridge::reconsider() {
  if (!connectedOnRecord()) return;
  if (!letGoUnlessOurs()) logLine("watch: the proxy setting changed, our proxy still in force");
}

void Bridge::coverNewConnections() {
  if (!connectedOnRecord()) return;
  const Covered covered = ::coverNewConnections(settings_);
  if (covered.error) logLine("watch: a new connection not covered, save failed, error " + std::to_string(covered.error.code));
  else if (covered.connections) logLine("watch: " + std::to_string(covered.connections) + " new connection(s) covered");
}

void Bridge::setWarning(bool on) {
  warning_ = on ? locationNotAnsweringWarning : "";
  logLine(on ? "watch: the location failed two checks in a row" : "watch: the location answers again");
}

void Bridge::tellListener() {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  if (listener_) listener_();
}
