// Fenro VPN: loads the settings, opens the window with the control page and
// runs until the user closes it. Without the browser control it leaves a note
// in the temporary folder and ends.
#include <windows.h>

#include "host/bridge.h"
#include "host/window_request.h"
#include "page/control_page.h"
#include "settings/settings.h"
#include "win32/files.h"

namespace {

constexpr char missingRuntimeNote[] =
    "Microsoft Edge WebView2 Runtime install karo: https://developer.microsoft.com/microsoft-edge/webview2/";

void leaveMissingRuntimeNote() {
  replaceFileContent(joinPath(temporaryFolder(), "fenro-vpn-error.txt"), missingRuntimeNote);
}

}  // namespace

int main() {
  loadConfig();

  CreatedWindow created = createWindow(windowRequest());
  if (!created.window) {
    // A window the user closed while it was starting leaves no note: nothing is missing.
    if (created.reason == NoWindow::NoBrowserControl) leaveMissingRuntimeNote();
    return 0;
  }
  std::unique_ptr<Window> window = std::move(created.window);
  window->setSize(windowWidth, windowHeight, SizeHint::None);
  window->bind("goState", makeBinding(goState));
  window->bind("goConnect", makeBinding(goConnect));
  window->bind("goDisconnect", makeBinding(goDisconnect));
  window->setHtml(std::string(controlPageHtml()));
  window->run();
  // Gone by now, so this does nothing; it keeps main's promise that every way
  // out closes the window. The proxy and the settings stay as they are.
  window->close();
  return 0;
}
