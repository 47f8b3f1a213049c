/*
 * Hands the installer's launch to the os layer and returns that layer's result unchanged.
 */
#include "update/handoff/installer_launch.hpp"

#include "os/shell_open.hpp"

namespace ervo::update {

Result<std::optional<os::ProcessIdentity>> open_program(const std::string& program, const std::string& parameters) {
  return os::open_with_parameters(program, parameters);
}

}  // namespace ervo::update
