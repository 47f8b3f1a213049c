// Download, signature check and installer hand-off of an offered update, and the guard that keeps them to one shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/files.hpp"
#include "update/download/download.hpp"

namespace ervo::update {

class Updater;
struct OfferedUpdate;

// How long after an installer was started, at most, the shells of its installation make no check while it runs: it
// runs from its folder after the shell that started it has ended (and with it the lock); a passive installer
// finishes well within this, and one that hangs delays the next update by no more.
inline constexpr std::chrono::minutes kHandOffGuard{10};

// What a start found when it took its turn to update.
struct UpdateTurn {
  // The update lock, to be held until the task ends; nothing when this shell is not to update now.
  std::optional<os::FileLock> lock;
  // One line for each installer this installation started that has ended without installing its version, not told
  // of before: "the installer of version <version> ended without installing it".
  std::vector<std::string> notices;
};

// Takes this shell's turn to update, first thing in the update task: the update lock (update_lock.hpp), then the
// clean-up of what earlier runs left in the update folders, then a look at this installation's hand-offs; the
// first start of a version that one of them installed keeps its artifact in the data folder as the base of the next
// delta update (keep_delta_base; a base that cannot be kept makes no line). No lock
// (and no line) when another shell holds it, or while an installer that this installation started still runs (at
// most kHandOffGuard after its start). Errors name the lock paths tried. Update worker.
Result<UpdateTurn> take_update_turn(const Updater& updater);

// Downloads the offered artifact into a new update directory of the first folder that can serve (update_folders.hpp),
// verifies its minisign signature with the updater's public key as it arrives, takes out the installer, runs the
// updater's clean-up action and starts the installer. The same update (same address and signature) that an earlier
// start of this installation kept (its installer failed, or another shell was running) is verified again from its
// file and handed off from there, without a download; the installation keeps at most one directory per version.
// Otherwise, when the offered entry has a patch from the running version and this installation kept the artifact
// of that version (delta_base.hpp), the artifact is rebuilt from the two (rebuild_from_delta) and handed off the
// same way; any failure there falls back to the download, in the same call and without a line (the progress
// callbacks then report the patch's download before the artifact's).
// `lock` is released right before the process exits with status
// 0 from the calling thread, so this returns only with an error. Runs on the update task's worker thread; blocks it
// for the download and the synchronous hand-off.
Status download_and_install(const Updater& updater, const OfferedUpdate& offered, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished, std::optional<os::FileLock> lock = {});

}  // namespace ervo::update
