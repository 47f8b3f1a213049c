/*
 * Turns a writer's running byte total into occasional free-space queries; a failed query is an
 * error too.
 */
#include "update/handoff/free_space.hpp"

#include "update/handoff/update_directory.hpp"

namespace ervo::update {

Status FreeSpaceWatch::written(std::uint64_t written, std::uint64_t margin) {
  if (!free_bytes_ || written - last_check_ < kFreeSpaceCheckInterval) return {};
  // The next look counts from this total: after one at 5 MiB, it comes at 9 MiB, not 8.
  last_check_ = written;
  auto free = free_bytes_();
  if (!free) return fail(file_step_error("cannot read the free space for", folder_, free.error().message));
  // Free space equal to the margin still passes.
  if (*free < margin) {
    return fail(file_step_error(activity_ + " stopped: the free space fell under " + mebibytes(margin) + " in", folder_,
                                std::to_string(written) + " bytes written"));
  }
  return {};
}

}  // namespace ervo::update
