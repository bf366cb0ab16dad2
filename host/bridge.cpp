#include "host/bridge.h"

#include <condition_variable>
#include <mutex>

#include "proxy/address.h"
#include "proxy/proxy.h"
#include "settings/settings.h"
#include "win32/files.h"

LocationAnswer (*locationCheck)(const std::string&, uint16_t, std::chrono::milliseconds) = checkLocation;
std::stop_token windowClosing;

namespace {

// What the page shows the user, besides the system's own error texts.
constexpr char noLocationMessage[] = "Location select karo.";
constexpr char locationSilentMessage[] = "Location jawab nahi de rahi — dusri location chuno.";
constexpr char locationWantsPasswordMessage[] = "Location password maang rahi hai — dusri location chuno.";
constexpr char settingsInUse[] = "Settings file kisi aur program ke use mein hai — thodi der baad try karo.";
constexpr char connectNotSaved[] = "Settings save nahi hui, isliye connect nahi kiya.";
constexpr char disconnectNotSaved[] = "Disconnect ho gaya, lekin settings save nahi hui.";
constexpr char policyControlsProxyMessage[] = "Proxy setting organisation ke control mein hai.";
constexpr char notTakenByWindowsMessage[] = "Windows ne proxy setting nahi li.";
constexpr char changedSinceSwitchMessage[] = "Proxy kisi aur ne badla, use waise hi chhoda.";
constexpr char windowClosedMessage[] = "Window band ho gayi, isliye connect nahi kiya.";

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
  }
  return "";
}

// Brings the file up to what the program knows: read again when the start
// couldn't read it, saved again when a save failed since, so the next start
// doesn't go by a record this run has moved on from.
WinError catchUpWithTheFile() {
  if (WinError error = rereadConfigIfUnread()) return error;
  return configSaved() ? WinError{} : saveConfig();
}

// The record has one user at a time. goState may run beside a connect or a
// disconnect that has it (a check may take seconds, a save may wait out a
// busy file): it then answers with the two values as they were when that
// call took the record, and leaves the record alone.
std::mutex recordMutex;
std::condition_variable recordFree;
bool recordTaken = false;
std::map<std::string, std::string> stateWhenTaken;

std::map<std::string, std::string> stateOfRecord() {
  return {{"install_id", config.InstallID}, {"connected", config.Connected}};
}

// The record, taken for one bound function's run and given back at its end.
class Record {
 public:
  enum Wait { UntilFree, NotAtAll };

  explicit Record(Wait wait) {
    std::unique_lock<std::mutex> lock(recordMutex);
    if (wait == NotAtAll && recordTaken) return;
    recordFree.wait(lock, [] { return !recordTaken; });
    recordTaken = taken_ = true;
    stateWhenTaken = stateOfRecord();
  }
  ~Record() {
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(recordMutex);
    recordTaken = false;
    recordFree.notify_all();
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

}  // namespace

std::map<std::string, std::string> goState() {
  Record record(Record::NotAtAll);
  if (!record.taken()) {
    std::lock_guard<std::mutex> lock(recordMutex);
    return stateWhenTaken;
  }
  catchUpWithTheFile();
  return stateOfRecord();
}

std::string goConnect(const std::string& host, int64_t port, const std::string& label) {
  Record record(Record::UntilFree);
  if (!isProxyHost(host) || !isProxyPort(port)) return noLocationMessage;
  // A proxy that doesn't answer would stop the user's whole web the moment it is switched on.
  LocationAnswer answer = locationCheck(host, uint16_t(port), locationAnswerTime);
  if (answer == LocationAnswer::WantsPassword) return locationWantsPasswordMessage;
  if (answer != LocationAnswer::Forwards) return locationSilentMessage;
  if (WinError error = catchUpWithTheFile()) return messageFor(error);
  // Nobody is left to see a connection made after the window closed.
  if (windowClosing.stop_requested()) return windowClosedMessage;
  if (SwitchResult result = setSystemProxy(proxyAddress(host, port))) return messageFor(result);
  config.Connected = label;
  if (saveConfig()) {
    // A record that doesn't name the connection would show "Not connected"
    // at the next start while the proxy points at the location.
    clearSystemProxy();
    return connectNotSaved;
  }
  return "";
}

std::string goDisconnect() {
  Record record(Record::UntilFree);
  if (WinError error = rereadConfigIfUnread()) return messageFor(error);
  if (SwitchResult result = clearSystemProxy()) return messageFor(result);
  // The user's values are back, but the file still says connected until a
  // later call saves it.
  if (!configSaved()) return disconnectNotSaved;
  return "";
}
