/*
 * Looks up TMPDIR afresh on each call, without checking that the folder exists.
 */
#include "os/temporary_folder.hpp"

#include <cstdlib>

namespace ervo::os {

std::filesystem::path temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

}  // namespace ervo::os
