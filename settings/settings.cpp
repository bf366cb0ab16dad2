#include "settings/settings.h"

#include <algorithm>
#include <limits>

#include "names/program_names.h"
#include "win32/environment.h"
#include "win32/log_file.h"
#include "win32/random.h"
#include "win32/registry.h"
#include "win32/utf16.h"

namespace {

// "win-" and 12 random bytes as 24 lower-case hex digits, high nibble first.
std::string newInstallID() {
  std::string digits = secureRandomHex(12);
  return digits.empty() ? std::string() : "win-" + digits;
}

// Renames a damaged file to the first free name beside it, never over an
// earlier damaged copy: each may still hold the user's own proxy values.
WinError setAside(const std::string& path) {
  for (unsigned copy = 0;; ++copy) {
    std::string name = path + ".damaged" + (copy ? "." + std::to_string(copy) : "");
    WinError error = renameFile(path, name);
    if (!isNameTaken(error)) return error;
  }
}

// The copy's record; nothing when there is none. A copy that isn't a record,
// or can't be read, counts as damaged.
struct Copy {
  bool present = false;
  std::optional<Config> record;
};

// The copy of the file at path, and the user's own copy.
struct CopiesRead {
  Copy ofPath, ofUser;
};

Copy copyIn(const RegistryKey& key, const wchar_t* name) {
  RegistryValue value;
  if (readValue(key, name, value)) return {true, std::nullopt};
  if (!value.present) return {};
  std::optional<std::string> text = textOf(value);
  Config record;
  if (!text || !decodeConfig(*text, record)) return {true, std::nullopt};
  return {true, record};
}

CopiesRead readCopies(const std::string& path) {
  RegistryKey key;
  if (WinError error = openKey(HKEY_CURRENT_USER, settingsCopyKey, KEY_QUERY_VALUE, key)) {
    return {{!isMissingFile(error), std::nullopt}, {}};
  }
  return {copyIn(key, toWide(path).c_str()), copyIn(key, userCopyName)};
}

// The copy is a second line for a damaged, removed or moved file, not for a
// power cut: the registry's own lazy flush serves it, and a flush of the hive
// at every save would hold up every program's registry writes. The user's
// copy goes first: the copy of the path is the one a start goes by.
WinError writeCopy(const std::string& path, const std::string& text, bool userCopyToo) {
  RegistryKey key;
  if (WinError error = createKey(HKEY_CURRENT_USER, settingsCopyKey, KEY_SET_VALUE, key)) return error;
  if (userCopyToo) {
    if (WinError error = writeText(key, userCopyName, text)) return error;
  }
  return writeText(key, toWide(path).c_str(), text);
}

WinError writeFile(const std::string& path, const std::string& text, Patience patience) {
  uint32_t waited = 0;
  WinError error = replaceFileContent(path, text, patience, &waited);
  // A settings folder removed while the program runs is made again.
  if (isMissingFile(error) && makeFolders(settingsFolder())) error = replaceFileContent(path, text, patience, &waited);
  // Another program holding the file (a scanner, a sync client) is what the
  // user may be asked about when saves are slow or fail.
  if (waited) {
    logLine("settings: config.json was busy; waited " + std::to_string(waited) + " ms, " +
            (error ? "not saved: " + errorText(error) : std::string("then saved")));
  }
  return error;
}

}  // namespace

std::string settingsFolder() {
  std::string roaming = roamingAppDataFolder();
  return roaming.empty() ? std::string() : joinPath(roaming, settingsFolderName);
}

WinError Settings::read(Patience patience) {
  const std::string folder = settingsFolder();
  path_ = folder.empty() ? std::string() : joinPath(folder, "config.json");
  fileLeftAlone_ = {};
  recordLost_ = recordFromCopy_ = false;
  fileRecord_.reset();
  copyRecord_.reset();
  stray_.reset();
  record_ = Config{};
  // Without a roaming folder there is no file to read and nowhere to save one:
  // never a folder of the same name wherever the program was started.
  if (folder.empty()) return fileLeftAlone_ = WinError{ERROR_PATH_NOT_FOUND};

  std::string text;
  WinError readError = readWholeFile(path_, text, patience);
  Config fromFile;
  const bool fileIsRecord = !readError && decodeConfig(text, fromFile);
  const bool damaged = !readError && !fileIsRecord;
  if (fileIsRecord) {
    fileRecord_ = fromFile;
  } else if (damaged) {
    fileLeftAlone_ = setAside(path_);
  } else if (!isMissingFile(readError)) {
    fileLeftAlone_ = readError;
  }

  const CopiesRead copies = readCopies(path_);
  const Copy& copy = copies.ofPath;
  copyRecord_ = copy.record;
  // The newer of the two; the file on a tie, as it is the one the user can see.
  if (fileRecord_ && (!copyRecord_ || fileRecord_->Seq >= copyRecord_->Seq)) {
    record_ = *fileRecord_;
  } else if (copyRecord_) {
    record_ = *copyRecord_;
    recordFromCopy_ = true;
  }
  lastSeq_ = std::max(fileRecord_ ? fileRecord_->Seq : 0, copyRecord_ ? copyRecord_->Seq : 0);
  // Nothing saved here, or nothing here that can be read: the user's copy
  // may hold a switch saved where the folder pointed before.
  const Config& user = copies.ofUser.record ? *copies.ofUser.record : Config{};
  if (!fileRecord_ && !copyRecord_ && !fileLeftAlone_ && user.State != Life::Nothing && user.State != Life::Lost) {
    stray_ = user;
  }

  recordLost_ = (damaged || copy.present) && !fileRecord_ && !copyRecord_;
  if (fileLeftAlone_) return fileLeftAlone_;
  if (recordLost_) return WinError{ERROR_FILE_CORRUPT};
  return {};
}

void Settings::load() {
  read();
  makeFolders(settingsFolder());
  if (record_.InstallID.empty()) {
    Config next = record_;
    next.InstallID = newInstallID();
    saveAfterChange(next);
  } else {
    saveIfBehind(Patience::WaitOutHolds);
  }
}

WinError Settings::writeBoth(const Config& next, Patience patience, Copies copies) {
  // A file left unread may hold a record newer than anything this run knows:
  // only a copy that was read, and so is newer than it, may go on changing.
  if (fileLeftAlone_ && !recordFromCopy_) return fileLeftAlone_;
  const std::string text = encodeConfig(next);
  WinError copyError = writeCopy(path_, text, !stray_);
  if (!copyError) copyRecord_ = next;
  if (copyError && copies == Copies::FileOnlyAfterCopy) return copyError;
  WinError fileError = fileLeftAlone_;
  if (!fileError) fileError = writeFile(path_, text, patience);
  if (!fileError) fileRecord_ = next;
  return fileError ? fileError : copyError;
}

uint64_t Settings::nextSeq() {
  // A file that came with the highest number keeps it: a tie goes to the
  // file, which every save writes after its copy.
  if (lastSeq_ < std::numeric_limits<uint64_t>::max()) ++lastSeq_;
  return lastSeq_;
}

WinError Settings::saveBeforeChange(const Config& next, Patience patience) {
  Config numbered = next;
  numbered.Seq = nextSeq();
  WinError error = writeBoth(numbered, patience, Copies::FileOnlyAfterCopy);
  if (!error) record_ = numbered;
  return error;
}

WinError Settings::saveAfterChange(const Config& next, Patience patience) {
  record_ = next;
  record_.Seq = nextSeq();
  return writeBoth(record_, patience, Copies::Both);
}

WinError Settings::rereadIfUnread(Patience patience) {
  if (!fileLeftAlone_) return {};
  const Config known = record_;
  const uint64_t knownSeq = lastSeq_;
  read(patience);
  // A record this run changed since, and couldn't save, is newer than either.
  if (known.Seq > record_.Seq) record_ = known;
  lastSeq_ = std::max(lastSeq_, knownSeq);
  return fileLeftAlone_;
}

WinError Settings::saveIfBehind(Patience patience) {
  if (saved()) return {};
  if (!fileLeftAlone_ && fileRecord_ == record_) {
    // Only the copy lags: the file itself is not rewritten.
    WinError error = writeCopy(path_, encodeConfig(record_), !stray_);
    if (!error) copyRecord_ = record_;
    return error;
  }
  return saveAfterChange(record_, patience);
}

WinError Settings::catchUp(Patience patience) {
  if (WinError error = rereadIfUnread(patience)) return error;
  return saveIfBehind(patience);
}

WinError Settings::takeStrayRecord(Patience patience) {
  if (!stray_) return {};
  Config taken = *stray_;
  stray_.reset();
  recordLost_ = false;
  lastSeq_ = std::max(lastSeq_, taken.Seq);
  return saveAfterChange(taken, patience);
}

bool Settings::saved() const { return !fileLeftAlone_ && fileRecord_ == record_ && copyRecord_ == record_; }
