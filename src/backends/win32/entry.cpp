#include <windows.h>

#include "main/backend.hpp"
#include "main/window_content.hpp"
#include "platform/executable_path.hpp"
#include "platform/windows/command_line_split.hpp"
#include "platform/windows/win32.hpp"
#include "platform/windows/win32_platform.hpp"

namespace ervo::shell {

std::unique_ptr<framework::Platform> create_platform() {
  return platform::windows::create_win32_platform(window_content());
}

std::optional<RgbaImage> load_default_window_icon() { return platform::windows::load_executable_icon(); }

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> arguments;
  auto program = platform::current_executable_path();
  arguments.push_back(program ? platform::win32::to_utf8(program->native()).value_or(std::string()) : std::string());
  const std::string line = platform::win32::to_utf8(::GetCommandLineW()).value_or(std::string());
  // The program name ends at the first blank outside double quotes; quotes only group there, no escapes.
  std::size_t position = 0;
  bool quoted = false;
  while (position < line.size() && (quoted || (line[position] != ' ' && line[position] != '\t'))) {
    if (line[position] == '"') quoted = !quoted;
    ++position;
  }
  for (std::string& argument : windows::split_windows_parameters(std::string_view(line).substr(position))) {
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace ervo::shell
