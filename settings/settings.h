#pragma once
// The settings record and its file, FenroVPN\config.json in the user's
// roaming application-data folder, with a copy in the registry. One Settings
// object owns the record for the whole run: main makes it, and everything else
// that reads or changes the record is handed it. Used by one thread at a time:
// while the window is open, the thread the bound functions run on.

#include <optional>
#include <string>

#include "settings/config.h"
#include "win32/error.h"
#include "win32/files.h"

// Under HKEY_CURRENT_USER: one text value for each settings file, named by the
// file's path and holding the record as the file holds it, and the user's
// own copy of the record last saved, whatever the path (userCopyName). Every
// save writes both as well as the file, so a settings folder that is damaged,
// removed or moved (the roaming folder redirected) doesn't take the user's
// own proxy values with it.
inline constexpr wchar_t settingsCopyKey[] = L"Software\\FenroVPN\\Settings";
inline constexpr wchar_t userCopyName[] = L"record";

// The folder the settings file goes in, FenroVPN in the user's roaming folder;
// "" when there is no roaming folder, and then reading and every save fail.
std::string settingsFolder();

class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Works out the file's path and takes the record from the file or its copy,
  // writing nothing but the setting aside of a damaged file.
  //
  // Of a file and a copy that are both records, the one with the higher
  // sequence number wins, the file on a tie. A file that isn't a record is
  // set aside under the first free name of config.json.damaged,
  // config.json.damaged.1, .2, … and gives way to the copy, as a missing
  // file does. When the file can't be set aside, or exists but can't be read,
  // the program goes on with the copy (or an empty record) and saves nothing
  // over the file until it has been read.
  //
  // Returns why the record may not be the one last saved: the error that kept
  // the file from being read, or ERROR_FILE_CORRUPT for a damaged file or copy
  // with no record to go by. No error for a file read, or a missing file with
  // its copy read or none at all (nothing was ever saved here).
  WinError read(Patience patience = Patience::WaitOutHolds);

  // Reads as read does, then makes the settings folder, makes an installation
  // identifier when there is none, and saves the record where the file or the
  // copy doesn't hold it.
  void load();

  // The record, as read or last changed.
  const Config& record() const { return record_; }

  // Before the system is changed: puts next on the disk, in the copy and then
  // the file, and only once both hold it is it the record. On failure the
  // record stays as it was and the error says why; a copy that took it is
  // newer than the file, which does no harm, as every start decides from
  // what is in force.
  WinError saveBeforeChange(const Config& next, Patience patience = Patience::WaitOutHolds);

  // After the system was changed: next is the record at once, as the system
  // now is, and goes to the copy and to the file, each whatever the other
  // does, so that the next start reads the one that took it; a failure is
  // reported, and catchUp saves it again later.
  WinError saveAfterChange(const Config& next, Patience patience = Patience::WaitOutHolds);

  // Brings the disk up to the record: reads the file again where read
  // couldn't, and saves the record where a save failed since. Returns the
  // error that still keeps the file from being read or saved.
  WinError catchUp(Patience patience = Patience::WaitOutHolds);

  // For a record read couldn't read: reads it again, as the start did.
  // Returns the error that still keeps the file from being read; none once it
  // has been, or when it was.
  WinError rereadIfUnread(Patience patience = Patience::WaitOutHolds);

  // True when the file and its copy both hold the record.
  bool saved() const;

  // The file couldn't be read, so the record came from the copy, or is empty.
  bool fileUnread() const { return bool(fileLeftAlone_); }

  // The file or the copy was damaged and neither gave a record: whatever the
  // user's own setting was, this run doesn't know it.
  bool recordLost() const { return recordLost_; }

  // The settings file's path, as read worked it out.
  const std::string& path() const { return path_; }

  // A record of a switch this user saved from another settings folder (the
  // roaming folder moved, or the file and its copy gone), found by read when
  // nothing was saved here. Until it is taken or dropped, saves leave the
  // user's copy as it is, so a run killed before then still finds it.
  const std::optional<Config>& strayRecord() const { return stray_; }
  // Takes it as the record, and saves it here.
  WinError takeStrayRecord(Patience patience = Patience::WaitOutHolds);
  // Leaves it: the next save writes over it.
  void dropStrayRecord() { stray_.reset(); }

 private:
  // Which copies a save writes. The copy goes first either way, so a file
  // never holds a record newer than its copy unless the copy failed after a
  // change: then both are tried, and the one that took it is the newer.
  enum class Copies { FileOnlyAfterCopy, Both };
  WinError writeBoth(const Config& next, Patience patience, Copies copies);
  // The sequence number of the next save, above every one read or written.
  uint64_t nextSeq();
  // Saves the record where the file or the copy lacks it; a file that holds it already is not rewritten.
  WinError saveIfBehind(Patience patience);

  std::string path_;
  Config record_;
  // Why the file at path_ must stay as it is for this run; none when saves may replace it.
  WinError fileLeftAlone_;
  bool recordLost_ = false;
  bool recordFromCopy_ = false;  // the file couldn't be read, its copy could
  // The records the file and its copy hold, as far as this run knows: read or
  // last saved. Nothing when missing or unknown.
  std::optional<Config> fileRecord_, copyRecord_;
  // The highest sequence number read or written, so that every save is newer than both copies.
  uint64_t lastSeq_ = 0;
  std::optional<Config> stray_;
};
