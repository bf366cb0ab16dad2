#pragma once
// The running copy of the program: one at a time for each user, whatever its
// settings folder or executable is called. The proxy it switches is the
// user's, so two copies would each take the other's location for the user's
// own setting. The copy that opens the window claims the place; a second
// start, /disconnect and /close (which the installer runs) find the running
// copy by that claim: its process, and the process's window.
//
// The claim is a small named shared memory block holding the claimer's
// process id, gone with the last handle to it, so with the claimer's process.
// Its name is claimNamePrefix ("Local\FenroVPN.") and the user's security
// identifier.

#include <windows.h>

#include <functional>

// Claims the place of the running copy for this process, until it ends.
// False when another process holds it. A claim that can't be made at all
// counts as made, so the program still starts.
bool claimRunningCopy();

// The process that holds the claim, with its window. While it starts or
// closes it has none; when no process holds the claim, neither is there.
class RunningCopy {
 public:
  RunningCopy();
  ~RunningCopy();
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  // Whether a process held the claim when it was looked up.
  bool found() const { return process_ != nullptr; }
  // Its visible top-level window of the program's class; null while it has none.
  HWND window() const { return window_; }
  // Its never-shown window that owns the notification-area icon and takes
  // the copy's requests: WM_CLOSE to quit, trayOpenMessage to open its window.
  // Null while it starts or ends, and for a copy of a version without one.
  HWND requestWindow() const { return requestWindow_; }
  // Waits up to timeout milliseconds for it to end; true once it has (or none was found).
  bool waitForEnd(DWORD timeout) const;

 private:
  HANDLE process_ = nullptr;
  HWND window_ = nullptr;
  HWND requestWindow_ = nullptr;
};

// Claims the place of the running copy once it is free: waits up to timeout
// milliseconds for the running copy to end, while it starts, runs or closes,
// and shows it to `meet` at each look, which returns true to stop waiting.
// True once this process holds the claim.
bool claimOnceFree(DWORD timeout, const std::function<bool(const RunningCopy&)>& meet);

// Asks the running copy to quit, as its Quit would (or, for a copy without
// the request window, closes its window the normal way, as its close button
// would), waits for that copy to end, and takes its place, so that no copy
// starts meanwhile; a copy that is still starting is waited for. False when
// none of that came about within timeout milliseconds.
bool closeRunningCopy(DWORD timeout);
