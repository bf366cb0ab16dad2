#include "proxy/watch.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy.h"
#include "win32/change_notices.h"
#include "win32/environment.h"
#include "win32/internet_options.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

using Clock = std::chrono::steady_clock;

// An auto-reset event, closed with its owner.
class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_) CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The keys whose changes may change the proxy in force: the user's setting,
// the connections' options included, and the policies that decide whether it
// counts.
struct WatchedKey {
  HKEY root;
  const wchar_t* path;
};
const WatchedKey watchedKeys[] = {
    {HKEY_CURRENT_USER, internetSettingsKey},
    {HKEY_LOCAL_MACHINE, machinePolicyKey},
    {HKEY_CURRENT_USER, lockPolicyKey},
    {HKEY_LOCAL_MACHINE, lockPolicyKey},
};

// The path of the key above path; "" for a key right below the root.
std::wstring parentPath(const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  return path.substr(0, cut == std::wstring::npos ? 0 : cut);
}

// One notice asked for: the key it is on and the event it signals.
struct KeyNoticeAsked {
  std::unique_ptr<RegistryKey> key = std::make_unique<RegistryKey>();
  std::unique_ptr<Event> event = std::make_unique<Event>();
};

// The notices of one key: on the key and its subtree, and on its parent for
// its deletion, while it exists; else on its nearest existing parent, to hear
// of its making. Each notice heard asks for all of them afresh.
class KeyWatch {
 public:
  KeyWatch(HKEY root, const wchar_t* path) : root_(root), path_(path) { arm(); }

  bool heard(HANDLE event) const {
    for (const KeyNoticeAsked& notice : notices_) {
      if (notice.event->get() == event) return true;
    }
    return false;
  }
  void addEvents(std::vector<HANDLE>& events) const {
    for (const KeyNoticeAsked& notice : notices_) events.push_back(notice.event->get());
  }

  // Asks for the notices, the first time or once one has come. A key made
  // or deleted meanwhile sends it round again, to the key nearest now.
  void arm() {
    for (int round = 0; round < 8; ++round) {
      if (armNearest()) return;
    }
  }

 private:
  // The path of the key, or of its nearest parent that exists, opened in
  // key; nothing when not even the root opens.
  std::optional<std::wstring> openNearest(RegistryKey& key) const {
    for (std::wstring path = path_;; path = parentPath(path)) {
      if (!openKey(root_, path.c_str(), KEY_NOTIFY, key)) return path;
      if (path.empty()) return std::nullopt;
    }
  }

  // Fresh keys and events each time: closing a key signals its old event.
  // False when it has to go round again.
  bool armNearest() {
    std::vector<KeyNoticeAsked> notices(1);
    const std::optional<std::wstring> path = openNearest(*notices[0].key);
    if (!path) {
      notices_.clear();
      return true;  // nothing to hear
    }
    const bool onTheKey = path->size() == path_.size();
    if (noticeKeyChange(*notices[0].key, onTheKey ? KeyNotice::Subtree : KeyNotice::NewSubkeys,
                        notices[0].event->get())) {
      return false;
    }
    if (onTheKey && !path->empty()) {
      KeyNoticeAsked& parent = notices.emplace_back();
      if (openKey(root_, parentPath(*path).c_str(), KEY_NOTIFY, *parent.key) ||
          noticeKeyChange(*parent.key, KeyNotice::NewSubkeys, parent.event->get())) {
        return false;
      }
    }
    notices_ = std::move(notices);
    // A key made or deleted before its notice was asked for goes unheard.
    RegistryKey nearestNow;
    return openNearest(nearestNow) == path;
  }

  HKEY root_;
  std::wstring path_;
  std::vector<KeyNoticeAsked> notices_;
};

// Where the phone books keep the dial-up, PPPoE and VPN entries: the user's
// and the one for all users.
std::vector<std::wstring> phoneBookFolders() {
  constexpr wchar_t below[] = L"\\Microsoft\\Network\\Connections\\Pbk";
  std::vector<std::wstring> folders;
  if (const std::string user = roamingAppDataFolder(); !user.empty()) folders.push_back(toWide(user) + below);
  if (const auto allUsers = environmentVariable(L"ProgramData"); allUsers && !allUsers->empty()) {
    folders.push_back(*allUsers + below);
  }
  return folders;
}

bool isFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The notice of a phone book's folder while it exists, else of its nearest
// existing parent, to hear of its making. Each notice heard asks afresh.
class FolderWatch {
 public:
  explicit FolderWatch(std::wstring path) : path_(std::move(path)) { arm(); }

  bool heard(HANDLE event) const { return notice_ && notice_->valid() && notice_->get() == event; }
  void addEvents(std::vector<HANDLE>& events) const {
    if (notice_ && notice_->valid()) events.push_back(notice_->get());
  }

  void arm() {
    for (int round = 0; round < 8; ++round) {
      const std::optional<std::wstring> nearest = nearestFolder();
      notice_.reset();
      if (!nearest) return;
      notice_ = std::make_unique<FolderNotice>(*nearest, *nearest == path_ ? FolderChanges::Files
                                                                           : FolderChanges::Subfolders);
      // A folder made before its parent's notice was asked for goes unheard.
      if (nearestFolder() == nearest) return;
    }
  }

 private:
  std::optional<std::wstring> nearestFolder() const {
    for (std::wstring path = path_; path.find(L'\\') != std::wstring::npos; path = parentPath(path)) {
      if (isFolder(path)) return path;
    }
    return std::nullopt;
  }

  std::wstring path_;
  std::unique_ptr<FolderNotice> notice_;
};

// Whether the phone books name an entry they didn't before; known becomes
// what they name now.
bool entryAdded(std::vector<std::string>& known) {
  std::vector<std::string> now = dialUpEntries();
  const bool added = std::any_of(now.begin(), now.end(), [&](const std::string& name) {
    return std::find(known.begin(), known.end(), name) == known.end();
  });
  known = std::move(now);
  return added;
}

// A check on a thread of its own, shared with the watch, so the watch can
// stop without waiting for it.
struct CheckUnderWay {
  Event done;
  std::atomic<bool> answered{false};
};

std::shared_ptr<CheckUnderWay> startCheck(const std::function<bool()>& check) {
  auto underWay = std::make_shared<CheckUnderWay>();
  std::thread([underWay, check] {
    underWay->answered = check();
    SetEvent(underWay->done.get());
  }).detach();
  return underWay;
}

// A wait's timeout until the deadline, rounded up so the wait never ends
// just before it.
DWORD timeoutUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return DWORD(std::clamp<long long>(left, 0, INFINITE - 1));
}

// What the watch's thread keeps, made on that thread: a registry notice
// belongs to the thread that asked for it.
class Watcher {
 public:
  Watcher(const WatchCallbacks& callbacks, const WatchTimes& times, FirstCheck first)
      : callbacks_(callbacks), networkNotice_(network_.get()), schedule_(Clock::now(), times, first) {
    for (const WatchedKey& watched : watchedKeys) keys_.emplace_back(watched.root, watched.path);
    for (std::wstring& folder : phoneBookFolders()) phoneBooks_.emplace_back(std::move(folder));
    entries_ = dialUpEntries();
    // A connection made before the watch began is no news to it.
    if (connectionMade_) ResetEvent(connectionMade_);
  }

  // Waits for what comes first, stop included, and acts on it. False once
  // the watch is over.
  bool waitAndAct(HANDLE stop) {
    std::vector<HANDLE> events = {stop, network_.get()};
    if (check_) events.push_back(check_->done.get());
    if (connectionMade_) events.push_back(connectionMade_);
    for (const FolderWatch& book : phoneBooks_) book.addEvents(events);
    for (const KeyWatch& key : keys_) key.addEvents(events);
    const std::optional<Clock::time_point> deadline = schedule_.nextDeadline();
    const DWORD result = WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE,
                                                deadline ? timeoutUntil(*deadline) : INFINITE);
    Clock::time_point now = Clock::now();
    if (result == WAIT_TIMEOUT) {
      now = std::max(now, *deadline);
    } else if (result - WAIT_OBJECT_0 < events.size()) {
      const HANDLE heard = events[result - WAIT_OBJECT_0];
      if (heard == stop) return false;
      hear(heard, now);
    } else {
      return false;  // a handle went bad: the wait would fail again at once
    }
    if (schedule_.takeReconsider(now)) callbacks_.changed();
    if (schedule_.takeCheck(now)) check_ = startCheck(callbacks_.check);
    return true;
  }

 private:
  void hear(HANDLE event, Clock::time_point now) {
    if (event == network_.get()) schedule_.networkChanged(now);
    if (check_ && event == check_->done.get()) {
      const WarningChange change = schedule_.checkAnswered(check_->answered, now);
      check_.reset();
      if (change != WarningChange::None) callbacks_.warning(change == WarningChange::On);
    }
    if (event == connectionMade_) callbacks_.newConnection();
    for (FolderWatch& book : phoneBooks_) {
      if (!book.heard(event)) continue;
      book.arm();
      if (entryAdded(entries_)) callbacks_.newConnection();
    }
    for (KeyWatch& key : keys_) {
      if (!key.heard(event)) continue;
      key.arm();
      schedule_.settingsChanged(now);
    }
  }

  const WatchCallbacks& callbacks_;
  std::vector<KeyWatch> keys_;
  Event network_;
  IpInterfaceNotice networkNotice_;
  std::vector<FolderWatch> phoneBooks_;
  std::vector<std::string> entries_;
  HANDLE connectionMade_ = rasConnectionEvent();
  WatchSchedule schedule_;
  std::shared_ptr<CheckUnderWay> check_;
};

}  // namespace

struct Watch::Room {
  WatchCallbacks callbacks;
  WatchTimes times;
  FirstCheck first;
  Event stop, ready;
  std::atomic<unsigned> wakes{0};
  std::thread thread;

  void run() {
    Watcher watcher(callbacks, times, first);
    SetEvent(ready.get());
    while (watcher.waitAndAct(stop.get())) ++wakes;
  }
};

Watch::Watch(WatchCallbacks callbacks, FirstCheck first, const WatchTimes& times) : room_(std::make_unique<Room>()) {
  room_->callbacks = std::move(callbacks);
  room_->times = times;
  room_->first = first;
  room_->thread = std::thread([room = room_.get()] { room->run(); });
  WaitForSingleObject(room_->ready.get(), INFINITE);
}

Watch::~Watch() { stop(); }

void Watch::stop() {
  if (!room_->thread.joinable()) return;
  SetEvent(room_->stop.get());
  room_->thread.join();
}

unsigned Watch::wakeUps() const { return room_->wakes; }
