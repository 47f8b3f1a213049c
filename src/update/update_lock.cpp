/*
 * Walks the candidate folders in order and stops at the first whose lock attempt gives an answer;
 * a folder that cannot be prepared or opened adds its reason to one joined message instead of
 * ending the search.
 */
#include "update/update_lock.hpp"

#include <string>
#include <system_error>

#include "update/handoff/update_directory.hpp"

namespace ervo::update {

std::string update_lock_file_name(std::string_view product_name) { return std::string(product_name) + "-update.lock"; }

Result<std::optional<os::FileLock>> take_update_lock(std::span<const CandidateFolder> folders,
                                                     std::string_view product_name) {
  constexpr std::string_view kStep = "cannot take the update lock";
  std::string reasons;
  const auto add_reason = [&reasons](std::string reason) {
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  };
  for (const CandidateFolder& folder : folders) {
    const std::filesystem::path path = folder.path / update_lock_file_name(product_name);
    if (folder.create) {
      if (auto made = os::create_private_directories(folder.path); !made) {
        add_reason(file_step_error(kStep, path, made.error().message));
        continue;
      }
    }
    std::error_code error;
    if (!std::filesystem::is_directory(folder.path, error)) {
      add_reason(file_step_error(kStep, path, error ? os_error_message(error.value()) : "its folder is missing"));
      continue;
    }
    auto lock = os::FileLock::try_acquire(path);
    // An empty optional is an answer too: when another process holds the lock, moving on to the
    // next folder would let both hold one at once.
    if (lock) return lock;
    add_reason(file_step_error(kStep, path, lock.error().message));
  }
  // Each pass either returns or adds a reason, so an empty text means the folder list was empty.
  if (reasons.empty()) return fail(std::string(kStep) + ": no folder is known to hold it");
  return fail(reasons);
}

}  // namespace ervo::update
