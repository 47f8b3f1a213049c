// WebView2 as the window content of the Win32 platform: the UI thread's COM apartment, the loader DLL, the
// process's one engine (made with the first window, in the profile folder the platform made) and one view per window.
//
//   auto platform = backends::win32::create_win32_platform(backends::win32::webview2::webview2_content());
#pragma once

#include "backends/win32/webview2/engine.hpp"
#include "backends/win32/win32_platform.hpp"

namespace ervo::backends::win32::webview2 {

// A content factory that fills every window with a WebView2 view loading the window's address. The first window
// enters the UI thread's single-threaded apartment, loads the engine and creates its environment; a failure there
// (loader DLL, runtime) fails that window, and so the start. `create_environment` stands in for the loader DLL's
// entry (tests); nullptr loads WebView2Loader.dll from the executable's folder. The factory keeps the apartment and
// the engine for as long as it lives, so the platform must drop its windows before it. UI thread.
ContentFactory webview2_content(CreateEnvironmentFunction create_environment = nullptr);

}  // namespace ervo::backends::win32::webview2
