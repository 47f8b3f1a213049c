// Download, signature check and installer hand-off of an offered update.
#pragma once

#include "os/error.hpp"
#include "update/download/download.hpp"

namespace ervo::update {

class Updater;
struct OfferedUpdate;

// Downloads the offered artifact, verifies its minisign signature with the updater's public key, writes the installer
// into a new temporary directory, runs the updater's clean-up action and starts the installer. When the installer has
// been started the process exits with status 0 from the calling thread, so this returns only with an error.
// Runs on the update task's worker thread; blocks it for the download and the synchronous hand-off.
Status download_and_install(const Updater& updater, const OfferedUpdate& offered, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished);

}  // namespace ervo::update
