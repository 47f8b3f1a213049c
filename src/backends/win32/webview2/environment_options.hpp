// The options the WebView2 environment is created with: our own implementation of the SDK's options interfaces,
// because the SDK's ready-made class needs WRL, which mingw lacks.
#pragma once

#include <windows.h>

#include "WebView2.h"
#include "backends/win32/webview2/com_ptr.hpp"

namespace ervo::backends::win32::webview2 {

// The browser arguments every window's engine is started with: three browser features off, and media may play
// without a user gesture.
inline constexpr wchar_t kBrowserArguments[] =
    L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

// Options with kBrowserArguments, the SDK's target browser version, and the local origin's URL scheme registered
// as secure and with an authority ("ervo://localhost/..."), so that its pages are a secure context with an origin
// of their own. No other origin may make requests to it. Everything else at the engine's defaults. UI thread.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options();

}  // namespace ervo::backends::win32::webview2
