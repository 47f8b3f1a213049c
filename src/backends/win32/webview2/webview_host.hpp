// What a Win32 window of the framework needs from WebView2, made synchronous for the platform interface: the
// process's one environment, and one view per window. Each waits on the UI thread's messages for the engine.
//
//   auto engine = Engine::start(loader.create_environment(), profile_folder);   // first window, UI thread
//   auto view = engine->create_view(hwnd, std::move(setup));                    // the window's view, UI thread
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "WebView2.h"
#include "backends/win32/webview2/com_ptr.hpp"
#include "backends/win32/webview2/engine.hpp"
#include "backends/win32/webview2/recovering_view.hpp"
#include "backends/win32/webview2/view.hpp"
#include "os/error.hpp"

namespace ervo::backends::win32::webview2 {

class Engine {
 public:
  // Creates the environment with `user_data_folder` as the profile; the error says the runtime is missing.
  static Result<Engine> start(CreateEnvironmentFunction create, const std::wstring& user_data_folder);

  // An engine whose environment was made already (made again after its browser process ended).
  static Engine adopt(ComPtr<ICoreWebView2Environment> environment) { return Engine(std::move(environment)); }

  // Builds the view on `window` and starts its navigation.
  Result<std::unique_ptr<View>> create_view(HWND window, ViewSetup setup) const;

  // The same, as a view that outlives its engine (recovering_view.hpp).
  Result<std::unique_ptr<RecoveringView>> create_recovering_view(HWND window, ViewSetup setup,
                                                                 EnvironmentMaker remake_environment,
                                                                 LineWriter write_line) const;

 private:
  explicit Engine(ComPtr<ICoreWebView2Environment> environment) : environment_(std::move(environment)) {}
  ComPtr<ICoreWebView2Environment> environment_;
};

}  // namespace ervo::backends::win32::webview2
