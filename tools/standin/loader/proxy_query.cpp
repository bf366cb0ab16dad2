// WinINet's proxy options, as the program's process sees them, for the driver.
#include "proxy_query.h"

#include "win32/internet_options.h"

namespace standin {

// WinINet's options of the LAN connection at this moment, asked from inside
// the program's process as the real control's network service asks them, for
// the driver to route a request by with Chromium's order. A WinINet that can't
// answer leaves the request direct.
void answerProxy(const Json& query) {
  Json reply = {{"op", "proxy"}, {"id", query.value("id", 0)}, {"flags", 1}, {"server", ""}, {"bypass", ""}, {"script", ""}};
  ConnectionOptions options;
  if (!queryConnectionOptions("", Flags::InForce, options)) {
    reply["flags"] = options.flags;
    reply["server"] = options.server;
    reply["bypass"] = options.bypass;
    reply["script"] = options.script;
  }
  link().send(reply);
}

}  // namespace standin
