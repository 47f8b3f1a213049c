// Plain windows without a webview, for test builds of the Windows shell that run under wine, where no WebView2
// Runtime exists: the whole start-up and update path runs as in the shipped executable.
#include "backends/win32/window_content.hpp"

namespace ervo::backends::win32 {

ContentFactory window_content() { return {}; }

}  // namespace ervo::backends::win32
