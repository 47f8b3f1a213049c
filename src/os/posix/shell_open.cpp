#include "os/shell_open.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "os/process.hpp"
#include "os/windows/command_line_split.hpp"

namespace ervo::os {

Result<std::optional<ProcessIdentity>> open_with_parameters(const std::string& program, const std::string& parameters) {
  // The Windows shell reports a missing program as "file not found"; so does this backend, with the system's text.
  if (!find_program(program)) return fail(std::system_category().message(ENOENT) + " (os error 2)");
  const std::vector<std::string> arguments = windows::split_windows_parameters(parameters);
  std::optional<ProcessIdentity> started;
  if (auto spawned = spawn_detached(program, arguments, SpawnOptions{.new_session = true, .started = &started});
      !spawned) {
    return std::unexpected(spawned.error());
  }
  return started;
}

}  // namespace ervo::os
