// A delta update: the offered artifact rebuilt from the base this installation kept of the running version and a
// patch, both signatures checked, instead of downloading the whole artifact.
#pragma once

#include <optional>
#include <span>

#include "os/http/http_client.hpp"
#include "update/download/download.hpp"
#include "update/handoff/installer_handoff.hpp"
#include "update/handoff/update_folders.hpp"

namespace ervo::update {

class Updater;
struct OfferedUpdate;

// Rebuilds the artifact of `offered` when it has a delta from the running version and the data folder holds this
// installation's base of that version (delta_base.hpp): in a new update directory of the first of `parents` that
// can serve, the patch is downloaded with `options` and the artifact limits, its minisign signature (the delta's,
// for the offered version) checked, then applied to the base, the rebuilt artifact written as the download file and
// checked with the entry's signature as it is written; the patch file is removed. Gives the artifact as a download
// leaves it, for the same hand-off. Nothing on any failure (no such delta or base, the patch's download, either
// signature, a malformed patch, the free space), with the directory removed: the caller downloads the whole artifact
// in the same start, and no line tells of it. `on_chunk` and `on_finished` report the patch's download. Update
// worker; blocks it for the download and the rebuild.
std::optional<WrittenArtifact> rebuild_from_delta(const Updater& updater, const OfferedUpdate& offered,
                                                  const HandOff& hand_off, std::span<const CandidateFolder> parents,
                                                  const os::http::RequestOptions& options,
                                                  const ChunkCallback& on_chunk, const FinishedCallback& on_finished);

}  // namespace ervo::update
