#include "backends/gtk/gtk_platform.hpp"
#include "config/embedded_icon.hpp"
#include "framework/backend_entry.hpp"

namespace ervo::framework {

std::unique_ptr<Platform> create_platform() { return backends::gtk::create_gtk_platform(); }

// Decoded when the executable was built: nothing is decoded, nor any image decoder loaded, at start.
std::optional<RgbaImage> load_default_window_icon() {
  const config::EmbeddedIcon icon = config::embedded_icon();
  return RgbaImage{icon.width, icon.height, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace ervo::framework
