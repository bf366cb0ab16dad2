#pragma once
// The running copy of the program: one at a time for each user and settings
// folder, whatever its executable is called, since copies on one settings
// file would each keep a record of their own. The copy that opens the window
// claims the place; a second start, /disconnect and the installer find the
// running copy by that claim: its process, and the process's window.
//
// The claim is a small named shared memory block holding the claimer's
// process id, gone with the last handle to it, so with the claimer's process.
// Its name is "Local\FenroVPN.", the user's security identifier, ".", and
// the CRC-32 (ntdll's RtlComputeCrc32 from 0) of the settings folder's full
// path in lower case as UTF-16 bytes, in 8 upper-case hex digits. The
// installer's script works the name out the same way.

#include <windows.h>

#include <functional>
#include <string>

// Claims the place of the running copy for this process, until it ends; the
// settings folder is given in UTF-8.
// False when another process holds it. A claim that can't be made at all
// counts as made, so the program still starts.
bool claimRunningCopy(const std::string& settingsFolder);

// The process that holds the claim, with its window. While it starts or
// closes it has none; when no process holds the claim, neither is there.
class RunningCopy {
 public:
  explicit RunningCopy(const std::string& settingsFolder);
  ~RunningCopy();
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  // Whether a process held the claim when it was looked up.
  bool found() const { return process_ != nullptr; }
  // Its visible top-level window of the program's class; null while it has none.
  HWND window() const { return window_; }
  // Waits up to timeout milliseconds for it to end; true once it has (or none was found).
  bool waitForEnd(DWORD timeout) const;

 private:
  HANDLE process_ = nullptr;
  HWND window_ = nullptr;
};

// Claims the place of the running copy once it is free: waits up to timeout
// milliseconds for the running copy to end, while it starts, runs or closes,
// and shows it to `meet` at each look, which returns true to stop waiting.
// True once this process holds the claim.
bool claimOnceFree(const std::string& settingsFolder, DWORD timeout,
                   const std::function<bool(const RunningCopy&)>& meet);

// Closes the running copy's window the normal way, as its close button
// would, waits for that copy to end, and takes its place, so that no copy
// starts meanwhile; a copy that is still starting is waited for. False when
// none of that came about within timeout milliseconds.
bool closeRunningCopy(const std::string& settingsFolder, DWORD timeout);
