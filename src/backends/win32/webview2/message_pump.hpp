// Waiting on the UI thread for a WebView2 completion, which the engine delivers through the thread's messages.
#pragma once

#include <functional>

namespace ervo::backends::win32::webview2 {

// Dispatches the thread's messages until `finished()` holds. Returns false when WM_QUIT came first; the quit is
// posted again, so the outer message loop still ends. UI thread.
bool pump_messages_until(const std::function<bool()>& finished);

}  // namespace ervo::backends::win32::webview2
