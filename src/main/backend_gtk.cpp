/*
 * Forwards the shell's platform, icon and argument entry points to GTK.
 */
#include "config/embedded_resources.hpp"
#include "main/backend.hpp"
#include "platform/gtk/gtk_platform.hpp"

namespace ervo::shell {

std::unique_ptr<framework::Platform> create_platform() { return platform::gtk::create_gtk_platform(); }

std::optional<RgbaImage> load_default_window_icon() { return platform::gtk::decode_icon(config::embedded_icon_png()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // The range stops before argv[argc], the null pointer that cannot become a string.
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace ervo::shell
