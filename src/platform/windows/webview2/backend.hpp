// WebView2 as a Win32 platform holds it: the UI thread's COM apartment, the loader DLL, the process's one engine
// (made with the first window, its profile under LocalAppData\<identifier>) and a view per window.
//
// Use (UI thread):
//   WebView2Backend backend(platform_setup);
//   backend.initialize();                                  // Platform::initialize
//   auto view = backend.create_view(hwnd, options);        // Platform::create_window, after CreateWindowExW
//   view->fit_to(client_rect);                             // WM_SIZE
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "framework/platform.hpp"
#include "framework/window.hpp"
#include "platform/windows/webview2/com_apartment.hpp"
#include "platform/windows/webview2/engine.hpp"
#include "platform/windows/webview2/view.hpp"
#include "platform/windows/webview2/webview_host.hpp"

namespace ervo::platform::windows::webview2 {

// LocalAppData\<application_id>, created when it is missing. UI thread.
Result<std::wstring> ensure_profile_folder(const std::string& application_id);

class WebView2Backend {
 public:
  // `create_environment` stands in for the loader DLL's entry (tests); nullptr loads WebView2Loader.dll.
  explicit WebView2Backend(framework::PlatformSetup setup, CreateEnvironmentFunction create_environment = nullptr);

  // Enters the UI thread's single-threaded apartment. UI thread, once.
  Status initialize();

  // The view of the window `window`, loading `options.url`. The first call makes the engine; a failure there
  // (profile folder, loader DLL, runtime) is the start's failure. UI thread.
  Result<std::unique_ptr<View>> create_view(HWND window, const framework::WindowOptions& options);

 private:
  Status start_engine();

  framework::PlatformSetup setup_;
  CreateEnvironmentFunction create_environment_;
  std::optional<ComApartment> apartment_;
  std::optional<EngineLoader> loader_;
  std::optional<Engine> engine_;
};

}  // namespace ervo::platform::windows::webview2
