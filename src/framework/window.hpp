// What a window is built from, and the page-load notices it delivers.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/recovery_budget.hpp"

namespace ervo::framework {

// Logical pixels: the platform scales them by the monitor's scale factor.
struct LogicalSize {
  int width = 0;
  int height = 0;
};

enum class PageLoadKind { started, finished };

struct PageLoadEvent {
  std::string window_label;
  std::string url;  // the address that was loading
  PageLoadKind kind = PageLoadKind::started;
};

// Called on the UI thread: `started` when a top-level navigation begins, `finished` exactly once when it has
// completed, successfully or not.
using PageLoadHook = std::function<void(const PageLoadEvent&)>;

struct WindowOptions {
  std::string label;
  std::string url;    // an absolute URL, already parsed and serialised
  std::string title;  // kept whatever the page's own title is
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> minimum_inner_size;
  std::string user_agent;  // empty: the engine's own
  PageLoadHook on_page_load;
  // How soon the webview is brought back once its engine keeps ending.
  RecoveryBackoff recovery_backoff;
};

}  // namespace ervo::framework
