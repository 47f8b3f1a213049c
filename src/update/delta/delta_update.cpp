/*
 * Tries to produce the offered artifact from a local base and a small patch, and answers every
 * failure with nothing, so that the caller can fall back to a full download. Conditions that need
 * no network come first: a matching delta, a kept base, a usable URL and a directory. The patch
 * then flows through download_artifact() into a file and a verifier, and apply_delta() feeds the
 * rebuilt pieces into a second file and a second verifier. A directory guard spans all of this and
 * is released only once both signatures have passed.
 */
#include "update/delta/delta_update.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "update/check/check.hpp"
#include "update/check/endpoint_url.hpp"
#include "update/delta/delta_base.hpp"
#include "update/delta/delta_patch.hpp"
#include "update/handoff/free_space.hpp"
#include "update/handoff/update_directory.hpp"
#include "update/updater.hpp"
#include "update/verify/minisign.hpp"

namespace ervo::update {

std::optional<WrittenArtifact> rebuild_from_delta(const Updater& updater, const OfferedUpdate& offered,
                                                  const HandOff& hand_off, std::span<const CandidateFolder> parents,
                                                  const os::http::RequestOptions& options,
                                                  const ChunkCallback& on_chunk, const FinishedCallback& on_finished) {
  // Only a patch made directly from the running version will do; patches are not chained. Running
  // 1.0 with deltas from 0.9 and 1.1 gives nothing.
  const auto delta = std::ranges::find_if(
      offered.deltas, [&updater](const DeltaEntry& entry) { return entry.from == updater.current_version; });
  // The data folder is asked for through a callable that may be unset, so it is tested before it
  // is called.
  if (delta == offered.deltas.end() || !updater.data_folder) return std::nullopt;
  auto data_folder = updater.data_folder();
  if (!data_folder) return std::nullopt;
  auto base = open_delta_base(*data_folder, updater.current_version.to_string(), hand_off.installation);
  if (!base) return std::nullopt;
  auto url = parse_absolute_url(delta->url);
  if (!url) return std::nullopt;

  auto directory = create_update_directory_in(parents, hand_off.product_name, hand_off.version);
  if (!directory) return std::nullopt;
  // From here each early return leaves the removal of the directory, and of the files in it, to
  // this guard.
  DirectoryGuard guard(*directory);
  auto in_use = hold_update_directory(*directory);
  if (!in_use) return std::nullopt;

  // The patch: downloaded and verified whole before a byte of it is decoded.
  const std::filesystem::path patch_path = *directory / (hand_off.product_name + "-" + hand_off.version + "-patch");
  auto patch = os::NewFile::create(patch_path);
  if (!patch) return std::nullopt;
  ArtifactVerifier patch_verifier(updater.settings.pubkey, delta->signature);
  // The callbacks refer to locals of this function, which outlive the download. No resume is
  // passed, so an interrupted patch is not continued, and download_artifact() skips the callbacks
  // left empty.
  const ArtifactCallbacks callbacks{
      .on_start = {},
      .on_bytes = [&patch_verifier](std::span<const std::uint8_t> chunk) { patch_verifier.update(chunk); },
      .on_chunk = on_chunk,
      .on_finished = on_finished,
      .on_broken_off = {},
      .free_bytes = [&directory] { return os::free_bytes(*directory); },
      .file_path = patch_path,
  };
  auto patch_length = download_artifact(*url, options, *patch, callbacks, max_artifact_bytes());
  if (!patch_length) return std::nullopt;
  if (!patch_verifier.finish(*patch_length, offered.version, updater.settings.require_signed_version)) {
    return std::nullopt;
  }

  // The artifact: rebuilt into the download file, hashed on its way there, with the free space watched as a download
  // watches it (the rebuilt artifact is expected about the base's size).
  const std::filesystem::path file_path = *directory / artifact_file_name(hand_off);
  auto file = os::NewFile::create(file_path);
  if (!file) return std::nullopt;
  const std::uint64_t expected = base->bytes().size();
  // The patch already lies on the disk, so the free bytes read here have its size taken off.
  if (auto free = os::free_bytes(*directory); !free || !fits_with_margin(*free, expected, expected)) {
    return std::nullopt;
  }
  // The same key as for the patch but the signature of the whole artifact, so a valid patch
  // applied to the wrong base still fails.
  ArtifactVerifier verifier(updater.settings.pubkey, offered.signature);
  std::uint64_t written = 0;
  FreeSpaceWatch space_watch([&directory] { return os::free_bytes(*directory); }, *directory, "the rebuild");
  // An error returned here stops apply_delta(). A piece is hashed only after it was written.
  const RebuiltBytes write = [&](std::span<const std::uint8_t> piece) -> Status {
    if (auto appended = file->write_all(piece); !appended) return appended;
    verifier.update(piece);
    written += piece.size();
    // The margin follows the larger number: with a base of 8 MB it stays that of 8 MB until the
    // output passes it, then grows with the output.
    return space_watch.written(written, free_space_margin(std::max(written, expected)));
  };
  // Read through the handle that the patch was downloaded with, and only for the verified length,
  // not opened again by its path.
  auto rebuilt = apply_delta(base->bytes(), *patch, *patch_length, max_artifact_bytes(), write);
  if (!rebuilt) return std::nullopt;
  if (!verifier.finish(*rebuilt, offered.version, updater.settings.require_signed_version)) return std::nullopt;

  // Closed before the removal, which Windows can refuse for an open file.
  patch->close();
  std::error_code ignored;
  std::filesystem::remove(patch_path, ignored);
  guard.keep();  // the written hand-off owns the directory from here
  return WrittenArtifact{.directory = *directory,
                         .file = file_path,
                         .handle = std::move(*file),
                         .in_use = std::move(*in_use),
                         .verified_size = *rebuilt};
}

}  // namespace ervo::update
