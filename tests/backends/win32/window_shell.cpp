// A Windows test program: the Win32 platform as the shell uses it, with the shell's resources. It loads the default
// icon from its own icon 32512, opens the window `main` as the setup hook asks for it (title, 1440 x 900 logical
// pixels, at least 1024 x 640) and exits with the event loop's status once the window is closed. With the argument
// "icon-rgba FILE" it only writes the loaded default icon (width, height as 4-byte little-endian numbers, then the
// RGBA pixels) to FILE.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "backends/win32/win32_platform.hpp"
#include "core/stdio_lines.hpp"

int main(int argc, char** argv) {
  using namespace ervo;
  const std::optional<RgbaImage> icon = backends::win32::load_executable_icon();
  if (argc == 3 && std::string(argv[1]) == "icon-rgba") {
    if (!icon) return 3;
    std::ofstream out(argv[2], std::ios::binary);
    for (const std::uint32_t value : {icon->width, icon->height}) {
      for (int shift = 0; shift < 32; shift += 8) out.put(static_cast<char>((value >> shift) & 0xFF));
    }
    out.write(reinterpret_cast<const char*>(icon->pixels.data()), static_cast<std::streamsize>(icon->pixels.size()));
    return out ? 0 : 4;
  }

  auto platform = backends::win32::create_win32_platform();
  framework::PlatformSetup setup;
  setup.application_id = "com.halvette.studio.test";
  setup.default_window_icon = &icon;
  if (auto ready = platform->initialize(setup); !ready) {
    stdio::write_stderr_line(ready.error().message);
    return 101;
  }
  return platform->run([&] {
    framework::WindowOptions options;
    options.label = "main";
    options.url = "https://studio.example/studio";
    options.title = "ERVO Studio";
    options.inner_size = {1440, 900};
    options.minimum_inner_size = framework::LogicalSize{1024, 640};
    if (auto built = platform->create_window(std::move(options)); !built) {
      stdio::write_stderr_line(built.error().message);
      std::exit(101);
    }
    // What the window shows in its title bar, as seen from inside (wine does not answer WM_GETICON across
    // processes).
    HWND made = ::FindWindowW(L"ErvoStudioWindow", nullptr);
    const bool has_icon = ::SendMessageW(made, WM_GETICON, ICON_BIG, 0) != 0;
    stdio::write_stdout_line(std::string("window ready, icon ") + (has_icon ? "set" : "missing"));
  });
}
