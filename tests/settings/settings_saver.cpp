// Saves the settings over and over with labels of changing length, until it
// is killed; the crash-safety test kills it at random moments. After each
// labelled save that reached the disk it sets the event named on its command
// line.
#include <windows.h>

#include "settings/settings.h"
#include "tests/settings/saver_record.h"
#include "tests/support/win32_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HANDLE saved = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
  if (!saved) return 2;
  roamingFolderFromAppData();
  Settings settings;
  settings.load();
  for (unsigned round = 0;; ++round) {
    Config next = settings.record();
    next.Connected = saverLabel(round);
    next.PrevEnable = round;
    if (!settings.saveBeforeChange(next)) SetEvent(saved);
  }
}
