// Where an update may be written and run from, and where the update lock may live: ordered lists of folders, of
// which the first that can serve is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"

namespace ervo::update {

struct CandidateFolder {
  std::filesystem::path path;
  bool create = false;  // the shell's own folder, made (user-only) when missing
};

// The folders an update directory may be made in, in order: the user's temporary folder ($TMPDIR, else /tmp;
// GetTempPathW on Windows), the system's shared temporary folders (/tmp, /var/tmp on Linux), then the shell's own
// cache folder (os::app_cache_folder of `identifier`). Duplicates are left out. Any thread.
std::vector<CandidateFolder> update_parent_candidates(std::string_view identifier);

// The folders the update lock may live in, in order: the user's runtime folder ($XDG_RUNTIME_DIR on Linux), the
// shell's own data folder (os::app_data_folder of `identifier`), then the update folders' candidates. Any
// thread.
std::vector<CandidateFolder> lock_folder_candidates(std::string_view identifier);

// Why `folder` cannot hold an update whose installer is to run from it (missing, not a folder, mounted noexec,
// read-only, less free space than the margin of the smallest update, free_space.hpp); nothing when it can. Any thread.
std::optional<std::string> unusable_reason(const CandidateFolder& folder);

// Makes the update directory (create_update_directory) in the first candidate that can serve. Fails with one message
// that names each folder tried and why it failed. Update worker.
Result<std::filesystem::path> create_update_directory_in(std::span<const CandidateFolder> candidates,
                                                         std::string_view product_name, std::string_view version);

}  // namespace ervo::update
