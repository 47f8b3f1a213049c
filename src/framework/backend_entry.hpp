// What the entry routine needs from the window backend the executable is built with (GTK on Linux, Win32 on
// Windows). Every backend under src/backends/ defines these three functions, in its entry.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/rgba_image.hpp"
#include "framework/platform.hpp"

namespace ervo::framework {

// The backend's platform for the application build. Main thread.
std::unique_ptr<Platform> create_platform();

// The default window icon (Linux: the embedded PNG decoded; Windows: the executable's icon 32512), or nothing.
// Runs on the configuration thread.
std::optional<RgbaImage> load_default_window_icon();

// The process's command-line arguments as UTF-8, the program first (Windows: read from the UTF-16 command line
// with the Windows rules, not through the ANSI code page). Main thread.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace ervo::framework
