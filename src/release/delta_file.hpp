// The release tool's delta patches: made from two artifacts, checked by rebuilding the newer one, written whole.
#pragma once

#include <cstdint>
#include <filesystem>

#include "os/error.hpp"

namespace ervo::release {

struct DeltaWritten {
  std::uint64_t from_bytes = 0;
  std::uint64_t to_bytes = 0;
  std::uint64_t patch_bytes = 0;
  double make_seconds = 0;   // making the patch
  double check_seconds = 0;  // rebuilding the newer artifact from it, as the shell does
};

// Makes the patch that rebuilds the artifact `to` from the artifact `from` and writes it to `output`. Refuses, before
// reading anything, an `output` that exists (any kind of entry) unless `force`, and a `from` larger than the shell
// keeps as a base (kMaxDeltaBaseBytes); either artifact larger than the shell downloads is refused too. The patch is
// written into a new file beside `output`, applied from that file with the shell's own apply_delta, compared byte for
// byte with `to`, and only then renamed to `output` (readable by everyone, as the signatures are); on any failure
// nothing is left. Main thread.
Result<DeltaWritten> write_delta(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const std::filesystem::path& output, bool force);

}  // namespace ervo::release
