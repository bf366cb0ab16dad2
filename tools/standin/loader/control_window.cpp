// Where the host's window sits, for the driver.
#include "control_window.h"

#include <cstdint>

namespace standin {

Json placement(HWND parent) {
  POINT origin{};
  ClientToScreen(parent, &origin);
  RECT client{};
  GetClientRect(parent, &client);
  auto x11 = reinterpret_cast<uintptr_t>(GetPropW(GetAncestor(parent, GA_ROOT), L"__wine_x11_whole_window"));
  return {{"x", origin.x}, {"y", origin.y}, {"width", client.right}, {"height", client.bottom}, {"x11Window", x11}};
}

}  // namespace standin
