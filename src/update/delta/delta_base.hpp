// The base of a delta update: the verified artifact of the version that runs, kept in the shell's data folder by
// that version's first start, from which the next release's patch rebuilds its artifact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"
#include "os/files.hpp"

namespace ervo::update {

// The folder in the data folder that holds the base: the artifact (`artifact`) and what it is (`record`: the
// version, the installation that kept it and the artifact's length, one "name value" line each).
inline constexpr std::string_view kDeltaBaseFolderName = "update-base";
inline constexpr std::string_view kDeltaBaseArtifactName = "artifact";
inline constexpr std::string_view kDeltaBaseRecordName = "record";

// Keeps `artifact`, the verified artifact of `version` that `installation` handed to its installer, as the base in
// `data_folder`/update-base, in place of whatever base was there (one version only): moved there, or, where it
// cannot be renamed (another file system), copied whole into a temporary file that is then renamed, and removed.
// The record is written last, so that a record never describes another artifact than the one beside it. An artifact
// larger than kMaxDeltaBaseBytes is not kept (and the earlier base goes, being of another version). A link, a
// folder or another user's file at `update-base`, `artifact` or `record` is left as it is and nothing is kept.
// Errors name the step and the path; nothing half-written is left where a base is read. Update worker.
Status keep_delta_base(const std::filesystem::path& data_folder, const std::filesystem::path& artifact,
                       std::string_view version, std::string_view installation);

// A kept base, open and mapped.
struct DeltaBase {
  os::NewFile file;
  os::FileMapping mapping;
  std::span<const std::uint8_t> bytes() const { return mapping.bytes(); }
};

// The base kept in `data_folder` when it is the artifact of `version` that `installation` kept: the user's own plain
// files in the user's own folder, a record of this version and installation, an artifact of the recorded length and
// at most kMaxDeltaBaseBytes. Nothing otherwise (no base is no error: the full artifact is downloaded). Update
// worker.
std::optional<DeltaBase> open_delta_base(const std::filesystem::path& data_folder, std::string_view version,
                                         std::string_view installation);

}  // namespace ervo::update
