// The platform interface: what a window-and-webview backend (GTK + WebKitGTK here) does for the framework.
//
// Every member runs on the UI thread: the thread that called Application::run(), which the backend's event loop
// takes over. The framework calls initialize() once, then run(); create_window() only from inside the loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/page_store.hpp"
#include "core/rgba_image.hpp"
#include "framework/window.hpp"
#include "os/error.hpp"

namespace ervo::framework {

namespace bridge {
class Bridge;
}

struct PlatformSetup {
  // Names the browser profile folders (data and cache).
  std::string application_id;
  std::string invoke_key;
  // Served on the local origin; lives as long as the application.
  const PageStore* page_store = nullptr;
  // Given to every window built without an icon of its own; lives as long as the application.
  const std::optional<RgbaImage>* default_window_icon = nullptr;
  // Attached to every window's page.
  std::shared_ptr<bridge::Bridge> bridge;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Opens the display and prepares the shared browser context (profile, local origin, page bridge). UI thread.
  virtual Status initialize(const PlatformSetup& setup) = 0;

  // Builds a native window with its webview and starts loading `options.url`. The platform keeps the window until
  // the user closes it. UI thread, inside the event loop.
  virtual Status create_window(WindowOptions options) = 0;

  // Runs the event loop on the calling thread; calls `on_ready` once as soon as the loop is ready. Returns the exit
  // status when the loop ends: 0 once the last window has been closed.
  virtual int run(std::move_only_function<void()> on_ready) = 0;
};

}  // namespace ervo::framework
