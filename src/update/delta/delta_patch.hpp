// Delta updates: a patch that rebuilds a release's artifact from the artifact of the version before it.
//
// A patch is one zstd frame compressed with the earlier artifact as its reference prefix (what
// `zstd --patch-from=OLD NEW` writes). The shell applies a patch only after its own minisign signature was
// verified, and the artifact it rebuilds is verified again with the release's signature before anything runs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "os/error.hpp"
#include "os/files.hpp"

namespace ervo::update {

// The largest artifact a patch is made from or applied to: the shell holds it in memory while it rebuilds (with the
// decoder's window of the same size), so it bounds the update helper's memory in a delta update. 16 MiB keeps that
// helper under its 64 MiB (about 20 MiB of its own, twice the base) with room for the 8 MB update installer to grow.
inline constexpr std::uint64_t kMaxDeltaBaseBytes = 16ULL * 1024 * 1024;

// Receives the rebuilt artifact a piece at a time; an error stops the rebuild with it.
using RebuiltBytes = std::function<Status(std::span<const std::uint8_t> piece)>;

// Rebuilds the artifact that the first `patch_length` bytes of `patch` describe, from `base`, giving its length.
// Stops with an error when the patch is not one well-formed frame made against a base of this size, when its window
// would be larger than kMaxDeltaBaseBytes allows, when the output would exceed `max_output`, or when `out` fails.
// Time is linear in the output; memory is bounded by the window. Any thread.
Result<std::uint64_t> apply_delta(std::span<const std::uint8_t> base, const os::NewFile& patch,
                                  std::uint64_t patch_length, std::uint64_t max_output, const RebuiltBytes& out);

// Makes the patch that rebuilds `target` from `base` (the release tool's side: its own library,
// ervo_update_delta_make, so that the shell links libzstd's decoder alone). Fails when `base` is larger than
// kMaxDeltaBaseBytes. Time grows with the two sizes (seconds for a few MB); any thread.
Result<std::vector<std::uint8_t>> make_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target);

}  // namespace ervo::update
