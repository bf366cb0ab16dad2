// Saves the settings over and over with labels of changing length, until it
// is killed; the crash-safety test kills it at random moments.
#include <string>

#include "settings/settings.h"

int main() {
  loadConfig();
  for (unsigned round = 0;; ++round) {
    config.Connected.assign(1000 + (round * 7919) % 200000, char('a' + round % 26));
    config.PrevEnable = round;
    saveConfig();
  }
}
