// Fenro VPN: loads the settings, opens the window with the control page and
// runs until the user closes it, or, while connected, until the user quits it
// from the notification area (host/program_win32.h). Without the browser
// control it leaves a note in the temporary folder and ends. A second start
// only brings the running copy's window forward. Started with /tray it starts
// in the notification area without a window, as it does at logon while
// connected. Started with /disconnect it only puts the user's own proxy values
// back, with /close it only closes the running copy, and with any of them and
// anything else it does nothing.
#include <windows.h>

#include "host/command_line.h"
#include "host/logon_start_win32.h"
#include "host/program_win32.h"
#include "host/running_copy_win32.h"
#include "host/single_instance_win32.h"
#include "host/window_request.h"
#include "proxy/proxy.h"
#include "settings/settings.h"
#include "win32/environment.h"
#include "win32/log_file.h"

namespace {

// How long /disconnect and /close wait for the running copy to end.
constexpr DWORD runningCopyTimeout = 10000;

// FenroVPN.exe /disconnect, as the uninstaller runs it. The running copy
// closes first, so none keeps a record in memory that no longer holds, and
// none starts until the restore is done.
// The record is settled against what is in force, as a start does: a switch
// whose proxy is still ours is restored, one that isn't has its parts still
// ours put back. A file gone or damaged gives way to the registry's copy, and
// a file that can't be read too, which is then said on standard error. 0 on
// success, when nothing was due or when the proxy was no longer ours to put
// back; 1 on failure, when no record could be read, the user's values are
// lost while a manual proxy is in force (said on standard error), or the
// restore's record couldn't be saved, so the uninstaller never goes on while
// the proxy may still point at a location. What it did goes to the log, as
// the window's restores do.
int disconnectWithoutWindow() {
  if (!closeRunningCopy(runningCopyTimeout)) return 1;
  Settings settings;
  WinError readError = settings.read();
  if (readError && !settings.recordLost() && !settings.strayRecord() && settings.record().State == Life::Nothing) {
    logLine("/disconnect: no record read, error " + std::to_string(readError.code));
    writeStandardError("FenroVPN: config.json could not be read; nothing was put back");
    return 1;
  }
  const uint64_t seqRead = settings.record().Seq;
  const Found found = settleRecord(settings);
  switch (found) {
    case Found::ValuesLost:
      logLine("/disconnect: the user's values are lost; the proxy in force is left as it is");
      writeStandardError("FenroVPN: the record of the user's own proxy values is lost; the proxy in force is left as it is");
      return 1;
    case Found::NothingDue: break;
    case Found::LetGo: logLine("/disconnect: someone else had the proxy; the parts still ours were put back"); break;
    case Found::Connected: {
      const std::string address = settings.record().OurServer;
      const SwitchResult result = clearSystemProxy(settings);
      logLine("/disconnect: restore from " + address + ": " + describeOutcome(result));
      if (result.error) return 1;
      break;
    }
  }
  if (settings.record().State != Life::Nothing) return 1;
  // Not connected any more: nothing to watch at the next logon.
  settleLogonStart(false);
  if (settings.record().Seq == seqRead) return 0;  // nothing was due, nothing saved
  if (found == Found::NothingDue) logLine("/disconnect: the record settled, nothing of ours in force");
  if (settings.fileUnread()) {
    writeStandardError("FenroVPN: the proxy values are back from the registry's copy; config.json could not be saved");
    return 0;
  }
  return settings.saved() ? 0 : 1;
}

// FenroVPN.exe /close, as the installer runs it before it replaces the files:
// 0 once no copy runs, 1 when the running copy didn't end in time.
int closeWithoutWindow() { return closeRunningCopy(runningCopyTimeout) ? 0 : 1; }

// A switch given with other arguments: said on standard error,
// for the script that ran it, and ended with 2.
int refuseArguments() {
  writeStandardError("FenroVPN: /disconnect, /close and /tray take no other arguments");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Command command = commandFrom({argv + 1, argv + argc});
  switch (command) {
    case Command::Disconnect: return disconnectWithoutWindow();
    case Command::Close: return closeWithoutWindow();
    case Command::BadArguments: return refuseArguments();
    case Command::Tray:
    case Command::Open: break;
  }
  // Two copies would each keep a settings record of their own, and the second
  // would save the first's proxy address as the user's own. A start at logon
  // leaves a running copy as it is.
  if (!startAsOnlyCopy(command == Command::Open)) return 0;
  logLine("start");
  Settings settings;
  settings.load();
  if (command == Command::Tray) {
    logLine("start in the notification area, without a window");
    return runProgram(settings, nullptr);
  }

  CreatedWindow created = createWindow(windowRequest());
  if (!created.window) {
    // A window the user closed while it was starting leaves no note: nothing is missing.
    if (created.reason == NoWindow::NoBrowserControl) {
      leaveMissingRuntimeNote();
      logLine("no browser control: the missing-runtime note left");
    }
    return 0;
  }
  // The record an earlier run left is settled once there is a page to show it.
  return runProgram(settings, std::move(created.window));
}
