#include "os/shell_open.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "os/process.hpp"
#include "os/windows/command_line_split.hpp"

namespace ervo::os {

Status open_with_parameters(const std::string& program, const std::string& parameters) {
  // The Windows shell reports a missing program as "file not found"; so does this backend, with the system's text.
  if (!find_program(program)) return fail(std::system_category().message(ENOENT) + " (os error 2)");
  const std::vector<std::string> arguments = windows::split_windows_parameters(parameters);
  return spawn_detached(program, arguments, SpawnOptions{.new_session = true});
}

}  // namespace ervo::os
