#include "settings/settings.h"

int main() {
  loadConfig();
  return 0;
}
