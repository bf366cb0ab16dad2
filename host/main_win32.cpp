// Fenro VPN: loads the settings, opens the window with the control page and
// runs until the user closes it. Without the browser control it leaves a note
// in the temporary folder and ends. A second start only brings the running
// copy's window forward.
#include <windows.h>

#include "host/bridge.h"
#include "host/single_instance_win32.h"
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
  // Two copies would each keep a settings record of their own, and the second
  // would save the first's proxy address as the user's own.
  if (!claimOnlyCopy()) {
    bringRunningCopyForward();
    return 0;
  }
  loadConfig();

  std::unique_ptr<Window> window = createWindow(windowRequest());
  if (!window) {
    leaveMissingRuntimeNote();
    return 0;
  }
  window->setSize(windowWidth, windowHeight, SizeHint::None);
  window->bind("goState", makeBinding(goState));
  window->bind("goConnect", makeBinding(goConnect));
  window->bind("goDisconnect", makeBinding(goDisconnect));
  window->setHtml(std::string(controlPageHtml()));
  window->run();
  window->close();  // already gone by now; the proxy and the settings stay as they are
  return 0;
}
