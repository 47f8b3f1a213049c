#include "update/handoff/installer_launch.hpp"

#include <cerrno>

#include "platform/process.hpp"
#include "platform/windows/command_line_split.hpp"
#include "update/handoff/update_directory.hpp"

namespace ervo::update {

Status open_program(const std::string& program, const std::string& parameters) {
  // The shell reports a missing program as "file not found"; so does this backend, with the system's own text.
  if (!platform::find_program(program)) return fail(os_error_message(ENOENT));
  const std::vector<std::string> arguments = windows::split_windows_parameters(parameters);
  return platform::spawn_detached(program, arguments, platform::SpawnOptions{.new_session = true});
}

}  // namespace ervo::update
