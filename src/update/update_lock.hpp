// The update lock: one shell at a time checks, downloads and hands off an update.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "os/error.hpp"
#include "os/files.hpp"
#include "update/handoff/update_folders.hpp"

namespace ervo::update {

// The lock's file name in its folder: "<product>-update.lock".
std::string update_lock_file_name(std::string_view product_name);

// Takes "<product>-update.lock" in the first of `folders` where it can be taken: a folder that cannot serve, or a
// lock path that is not a plain file (a directory, a link), is passed over. Nothing when another process holds it
// in the first folder that serves. Fails with one message naming every lock path tried and why. Update worker.
Result<std::optional<os::FileLock>> take_update_lock(std::span<const CandidateFolder> folders,
                                                     std::string_view product_name);

}  // namespace ervo::update
