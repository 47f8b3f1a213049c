// Plain windows without a webview, for test builds of the Windows shell that run under wine, where no WebView2
// Runtime exists: the whole start-up and update path runs as in the shipped executable.
#include "main/window_content.hpp"

namespace ervo::shell {

platform::windows::ContentFactory window_content() { return {}; }

}  // namespace ervo::shell
