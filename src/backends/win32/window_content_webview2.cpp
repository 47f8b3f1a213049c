// The Windows shell's windows show a WebView2 webview (linked into the shipped executable).
#include "main/window_content.hpp"
#include "platform/windows/webview2/backend.hpp"

namespace ervo::shell {

platform::windows::ContentFactory window_content() { return platform::windows::webview2::webview2_content(); }

}  // namespace ervo::shell
