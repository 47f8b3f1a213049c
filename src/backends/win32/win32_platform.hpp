// The Win32 backend of the framework's platform interface: one native top-level window per framework window, with
// per-monitor DPI scaling, a minimum size and the executable's icon. What the window shows comes from a content
// factory (the WebView2 view); without one the window stays empty, and start-up and the update path run as usual.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/rgba_image.hpp"
#include "framework/platform.hpp"
#include "os/error.hpp"

namespace ervo::backends::win32 {

// What fills a window's client area. UI thread.
class WindowContent {
 public:
  virtual ~WindowContent() = default;
  // The window's client area changed (size or DPI); `client_area` is in physical pixels.
  virtual void fit_to(const RECT& client_area) = 0;
  // The window got the keyboard focus (at start and whenever it is activated): the content takes it.
  virtual void focus() {}
  // The window moved on the screen.
  virtual void window_moved() {}
  // The window was minimised (false) or shown again (true).
  virtual void set_visible(bool) {}
};

// Everything the content of one window is built from.
struct ContentRequest {
  HWND window = nullptr;
  const framework::WindowOptions* options = nullptr;
  const framework::PlatformSetup* setup = nullptr;
  // The browser profile folder, LocalAppData\<identifier>, created already.
  std::filesystem::path profile_folder;
};

// Builds the content of a new window once its native window exists; an error makes building the window fail.
// UI thread.
using ContentFactory = std::function<Result<std::unique_ptr<WindowContent>>(const ContentRequest& request)>;

// A platform whose windows are Win32 top-level windows filled by `content` (none: empty windows). Create and use on
// the UI thread.
std::unique_ptr<framework::Platform> create_win32_platform(ContentFactory content = {});

// The default window icon: icon 32512 of the executable at the system's large-icon size, read as RGBA (with the
// mask's transparency when the icon has no alpha); nothing when the icon is missing or cannot be read. Needs no
// window. Any thread.
std::optional<RgbaImage> load_executable_icon();

}  // namespace ervo::backends::win32
