/*
 * Blocks its caller while the window stays responsive: handlers run by the dispatch change what
 * the condition reads before each wait.
 */
#include "shell/message_pump_win32.h"

void pumpMessages(HWND window, const std::function<bool()>& done) {
  MSG message;
  while (!done() && IsWindow(window)) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(int(message.wParam));
      return;
    }
    if (got < 0) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}
