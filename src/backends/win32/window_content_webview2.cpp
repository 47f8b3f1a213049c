// The Windows shell's windows show a WebView2 webview (linked into the shipped executable).
#include "backends/win32/webview2/backend.hpp"
#include "backends/win32/window_content.hpp"

namespace ervo::backends::win32 {

ContentFactory window_content() { return webview2::webview2_content(); }

}  // namespace ervo::backends::win32
