/*
 * Gathers the platform's temporary, cache, runtime and data folders into ordered lists, then makes
 * an update directory in the first listed folder that passes its checks.
 * create_update_directory_in asks unusable_reason about a candidate before it calls
 * create_update_directory; a failure of either adds to one combined message and moves on to the
 * next candidate. No result is kept between calls, so a folder is judged as it is at that moment.
 */
#include "update/handoff/update_folders.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "os/app_folders.hpp"
#include "os/files.hpp"
#include "os/temporary_folder.hpp"
#include "update/handoff/free_space.hpp"
#include "update/handoff/update_directory.hpp"

namespace ervo::update {
namespace {

// Drops empty paths and relative ones, which would depend on the working directory. Of two equal
// paths the first stays, with its own `create` flag. The comparison is by text: /tmp/../tmp equals
// /tmp, but a link to /tmp counts as another folder.
void add_unique(std::vector<CandidateFolder>& folders, CandidateFolder folder) {
  if (folder.path.empty() || !folder.path.is_absolute()) return;
  const auto same = [&folder](const CandidateFolder& known) {
    return known.path.lexically_normal() == folder.path.lexically_normal();
  };
  if (std::ranges::none_of(folders, same)) folders.push_back(std::move(folder));
}

}  // namespace

std::vector<CandidateFolder> update_parent_candidates(std::string_view identifier) {
  std::vector<CandidateFolder> folders;
  add_unique(folders, {os::temporary_folder(), false});
  for (std::filesystem::path& shared : os::system_temporary_folders()) add_unique(folders, {shared, false});
  if (auto cache = os::app_cache_folder(identifier)) add_unique(folders, {*cache, true});
  return folders;
}

std::vector<CandidateFolder> lock_folder_candidates(std::string_view identifier) {
  std::vector<CandidateFolder> folders;
  if (auto runtime = os::user_runtime_folder()) add_unique(folders, {*runtime, false});
  if (auto data = os::app_data_folder(identifier)) add_unique(folders, {*data, true});
  for (CandidateFolder& folder : update_parent_candidates(identifier)) add_unique(folders, std::move(folder));
  return folders;
}

std::optional<std::string> unusable_reason(const CandidateFolder& folder) {
  // Made before the check below, which would otherwise turn down an own folder that was not used
  // yet.
  if (folder.create) {
    if (auto made = os::create_private_directories(folder.path); !made) return made.error().message;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(folder.path, error)) {
    return error ? os_error_message(error.value()) : std::string("it is not a folder");
  }
  auto blocked = os::blocks_programs(folder.path);
  if (!blocked) return blocked.error().message;
  // The outer result failed if the question could not be answered; the inner optional holds the
  // reason when programs are blocked.
  if (*blocked) return **blocked;
  auto free = os::free_bytes(folder.path);
  if (!free) return free.error().message;
  // Nothing tells the update's size yet: the folder must fit the smallest; the download and the extraction then
  // count the margin of what they write.
  if (*free < free_space_margin(0)) {
    return "it has " + mebibytes(*free) + " free, less than the " + mebibytes(free_space_margin(0)) +
           " an update keeps";
  }
  return std::nullopt;
}

Result<std::filesystem::path> create_update_directory_in(std::span<const CandidateFolder> candidates,
                                                         std::string_view product_name, std::string_view version) {
  std::string reasons;
  for (const CandidateFolder& folder : candidates) {
    std::string reason;
    if (auto unusable = unusable_reason(folder)) {
      reason = file_step_error("passed over", folder.path, *unusable);
    } else {
      auto made = create_update_directory(folder.path, product_name, version);
      // Creation can still fail after the checks passed, so its error only moves the loop on.
      if (made) return made;
      reason = made.error().message;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  }
  if (reasons.empty()) return fail("no folder is known to take the update");
  return fail("no folder can take the update: " + reasons);
}

}  // namespace ervo::update
