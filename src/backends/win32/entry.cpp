/*
 * Connects the framework's entry hooks to the Win32 backend: the platform, the default window icon
 * and the argument list. The arguments come from the process's UTF-16 command line, not from
 * main's argc and argv, so characters outside the ANSI code page survive as UTF-8.
 */
#include <windows.h>

#include "backends/win32/win32_platform.hpp"
#include "backends/win32/window_content.hpp"
#include "framework/backend_entry.hpp"
#include "os/executable_path.hpp"
#include "os/windows/command_line_split.hpp"
#include "os/windows/win32.hpp"

namespace ervo::framework {

std::unique_ptr<Platform> create_platform() {
  return backends::win32::create_win32_platform(backends::win32::window_content());
}

std::optional<RgbaImage> load_default_window_icon() { return backends::win32::load_executable_icon(); }

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> arguments;
  auto program = os::current_executable_path();
  // An unknown or unconvertible path still adds an empty element, so the real arguments start at
  // index 1 either way.
  arguments.push_back(program ? os::win32::to_utf8(program->native()).value_or(std::string()) : std::string());
  const std::string line = os::win32::to_utf8(::GetCommandLineW()).value_or(std::string());
  // The program name ends at the first blank outside double quotes; quotes only group there, no escapes.
  std::size_t position = 0;
  bool quoted = false;
  // For "C:\My App\a.exe" --x, with those quotes, the blank in My App is passed over and position
  // stops at 17, just after the closing quote. An unclosed quote runs to the end and leaves no
  // parameters.
  while (position < line.size() && (quoted || (line[position] != ' ' && line[position] != '\t'))) {
    if (line[position] == '"') quoted = !quoted;
    ++position;
  }
  for (std::string& argument : windows::split_windows_parameters(std::string_view(line).substr(position))) {
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace ervo::framework
