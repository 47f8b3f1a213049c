// The GTK 3 + WebKitGTK 4.1 backend of the framework's platform interface.
#pragma once

#include <memory>

#include "framework/platform.hpp"

namespace ervo::backends::gtk {

// A platform whose windows are GtkWindows holding one WebKitWebView each. Create and use on the UI thread.
std::unique_ptr<framework::Platform> create_gtk_platform();

}  // namespace ervo::backends::gtk
