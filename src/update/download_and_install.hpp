// Download, signature check and installer hand-off of an offered update, and the guard that keeps them to one shell.
#pragma once

#include <chrono>
#include <optional>

#include "os/error.hpp"
#include "os/files.hpp"
#include "update/download/download.hpp"

namespace ervo::update {

class Updater;
struct OfferedUpdate;

// How long after an installer was started no other shell updates: the installer runs from its folder after the
// shell that started it has ended (and with it the lock), and nothing portable tells when it is done; a passive
// installer finishes well within this, and one that failed or was cancelled delays the next update by no more.
inline constexpr std::chrono::minutes kHandOffGuard{10};

// Takes this shell's turn to update, first thing in the update task: the update lock (update_lock.hpp), then the
// clean-up of what earlier runs left in the update folders. Nothing (and no line) when another shell holds the lock
// or handed an update to its installer less than kHandOffGuard ago; else the lock, to be held until the task ends.
// Errors name the lock paths tried. Update worker.
Result<std::optional<os::FileLock>> take_update_turn(const Updater& updater);

// Downloads the offered artifact into a new update directory of the first folder that can serve (update_folders.hpp),
// verifies its minisign signature with the updater's public key as it arrives, takes out the installer, runs the
// updater's clean-up action and starts the installer; `lock` is released right before the process exits with status
// 0 from the calling thread, so this returns only with an error. Runs on the update task's worker thread; blocks it
// for the download and the synchronous hand-off.
Status download_and_install(const Updater& updater, const OfferedUpdate& offered, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished, std::optional<os::FileLock> lock = {});

}  // namespace ervo::update
