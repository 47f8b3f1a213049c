/*
 * Runs a nested message loop that tests the condition before each blocking wait, so one already
 * true dispatches nothing; a GetMessageW failure becomes a quit with code 1.
 */
#include "backends/win32/webview2/message_pump.hpp"

#include <windows.h>

namespace ervo::backends::win32::webview2 {

bool pump_messages_until(const std::function<bool()>& finished) {
  MSG message{};
  while (!finished()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      PostQuitMessage(got == 0 ? static_cast<int>(message.wParam) : 1);
      return false;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

}  // namespace ervo::backends::win32::webview2
