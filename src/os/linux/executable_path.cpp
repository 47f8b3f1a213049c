/*
 * Resolves the kernel's /proc/self/exe link to the running program's path, passing on a failed
 * read as an error.
 */
#include "os/executable_path.hpp"

#include <system_error>

namespace ervo::os {

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

}  // namespace ervo::os
