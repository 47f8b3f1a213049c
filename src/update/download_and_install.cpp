#include "update/download_and_install.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <system_error>
#include <vector>

#include "os/files.hpp"
#include "os/http/http_client.hpp"
#include "os/threads.hpp"
#include "update/check/check.hpp"
#include "update/check/endpoint_url.hpp"
#include "update/delta/delta_base.hpp"
#include "update/delta/delta_update.hpp"
#include "update/handoff/installer_handoff.hpp"
#include "update/handoff/installer_launch.hpp"
#include "update/handoff/update_directory.hpp"
#include "update/handoff/update_folders.hpp"
#include "update/update_lock.hpp"
#include "update/updater.hpp"
#include "update/verify/installer_publisher.hpp"
#include "update/verify/minisign.hpp"

namespace ervo::update {
namespace {

windows::InstallMode to_windows_mode(InstallMode mode) {
  switch (mode) {
    case InstallMode::basic_ui:
      return windows::InstallMode::kBasicUi;
    case InstallMode::quiet:
      return windows::InstallMode::kQuiet;
    case InstallMode::passive:
      break;
  }
  return windows::InstallMode::kPassive;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The first start of a version that this installation's installer was handed keeps that artifact as the base of
// the next delta update. A base that cannot be kept is no failure of the update: the next one downloads the whole
// artifact.
void keep_installed_artifact(const Updater& updater, std::span<const std::filesystem::path> installed,
                             std::string_view installation) {
  if (installed.empty() || !updater.data_folder) return;
  const std::string version = updater.current_version.to_string();
  for (const std::filesystem::path& directory : installed) {
    auto in_use = hold_update_directory(directory);
    if (!in_use) continue;
    if (const auto artifact = kept_artifact_file(directory, updater.package_name, version)) {
      if (auto data = updater.data_folder()) (void)keep_delta_base(*data, *artifact, version, installation);
      return;
    }
  }
}

}  // namespace

Result<UpdateTurn> take_update_turn(const Updater& updater) {
  auto lock = take_update_lock(lock_folder_candidates(updater.identifier), updater.package_name);
  if (!lock) return std::unexpected(lock.error());
  // Another shell is checking, downloading or handing off this very moment: it updates, this one stays quiet.
  if (!*lock) return UpdateTurn{};
  // Holding the lock, no other shell is using an update directory: what is there was left by an interrupted run or
  // by a hand-off, and whatever else is in these folders is not ours.
  const std::string installation = installation_key(updater.executable_path);
  UpdateTurn turn;
  bool installer_running = false;
  std::vector<std::filesystem::path> installed;
  for (const CandidateFolder& folder : update_parent_candidates(updater.identifier)) {
    remove_stale_update_directories(folder.path, updater.package_name);
    const HandOffReview review =
        review_hand_offs(folder.path, updater.package_name, updater.current_version, installation, kHandOffGuard);
    installer_running = installer_running || review.installer_running;
    for (const std::string& version : review.failed_versions) {
      turn.notices.push_back("the installer of version " + version + " ended without installing it");
    }
    installed.insert(installed.end(), review.installed.begin(), review.installed.end());
  }
  keep_installed_artifact(updater, installed, installation);
  if (!installer_running) turn.lock = std::move(*lock);
  return turn;
}

namespace {

// Verifies the whole of `file` again, read a piece at a time; gives the length verified, which is all that the
// hand-off reads of it.
Result<std::uint64_t> verify_kept_file(const Updater& updater, const OfferedUpdate& offered, const os::NewFile& file) {
  ArtifactVerifier verifier(updater.settings.pubkey, offered.signature);
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  auto read = read_back(file, *size, [&verifier](std::span<const std::uint8_t> piece) { verifier.update(piece); });
  if (!read) return std::unexpected(read.error());
  if (auto verified = verifier.finish(*size, offered.version, updater.settings.require_signed_version); !verified) {
    return std::unexpected(verified.error());
  }
  return *size;
}

// The kept directory of this update, held and with its file verified again; the others of its version (another
// artifact, or one that no longer verifies) are removed, so that one directory per version is kept.
std::optional<WrittenArtifact> take_kept_artifact(const Updater& updater, const OfferedUpdate& offered,
                                                  const HandOff& hand_off, std::span<const CandidateFolder> parents) {
  std::optional<WrittenArtifact> kept;
  for (const CandidateFolder& folder : parents) {
    for (auto& [directory, record] :
         directories_of_version(folder.path, hand_off.product_name, hand_off.version, hand_off.installation)) {
      // Whatever runs from it is left alone (a second start, after the guard, of a slow installer).
      if (record.installer && os::is_running(*record.installer)) continue;
      // A partial download of this update is left for take_partial_download.
      if (record.state == UpdateRecord::State::kPartial && record.artifact == hand_off.artifact) continue;
      if (!kept && record.artifact == hand_off.artifact) {
        auto in_use = hold_update_directory(directory);
        const auto file = kept_artifact_file(directory, hand_off.product_name, hand_off.version);
        if (in_use && file) {
          auto handle = os::NewFile::open_written(*file);
          auto verified = handle ? verify_kept_file(updater, offered, *handle) : std::unexpected(handle.error());
          if (verified) {
            kept = WrittenArtifact{.directory = directory,
                                   .file = *file,
                                   .handle = std::move(*handle),
                                   .in_use = std::move(*in_use),
                                   .verified_size = *verified};
            continue;
          }
        }
        if (!in_use) continue;  // another process is at work in it
      }
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
  }
  return kept;
}

// A partial download of this update that an earlier start left: its directory, held, its file opened to go on, and
// what to ask the server for. Another partial directory of the same update, or one whose file does not fit its
// record (empty, or not shorter than the artifact), is removed; the download then starts afresh.
struct PartialDownload {
  std::filesystem::path directory;
  UpdateRecord record;
  os::NewFile file;
  os::FileLock in_use;
  ResumeFrom resume;
};

std::optional<PartialDownload> take_partial_download(const HandOff& hand_off,
                                                     std::span<const CandidateFolder> parents) {
  std::optional<PartialDownload> partial;
  for (const CandidateFolder& folder : parents) {
    for (auto& [directory, record] :
         directories_of_version(folder.path, hand_off.product_name, hand_off.version, hand_off.installation)) {
      if (record.state != UpdateRecord::State::kPartial || record.artifact != hand_off.artifact) continue;
      auto in_use = hold_update_directory(directory);
      if (!in_use) continue;  // another process is at work in it
      if (!partial) {
        auto file = os::NewFile::open_to_continue(directory / artifact_file_name(hand_off));
        const auto size = file ? file->size() : std::unexpected(file.error());
        if (size && *size > 0 && *size < record.length) {
          ResumeFrom resume{.kept_bytes = *size, .length = record.length, .validator = record.validator};
          partial =
              PartialDownload{directory, std::move(record), std::move(*file), std::move(*in_use), std::move(resume)};
          continue;
        }
      }
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
  }
  return partial;
}

}  // namespace

Status download_and_install(const Updater& updater, const OfferedUpdate& offered, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished, std::optional<os::FileLock> lock) {
  const UpdaterSettings& settings = updater.settings;
  const std::vector<CandidateFolder> parents = update_parent_candidates(updater.identifier);
  HandOff hand_off{
      .product_name = updater.package_name,
      .version = offered.version,
      .install_mode = to_windows_mode(settings.windows.install_mode),
      .installer_args = settings.windows.installer_args,
      .handed_on_args = updater.installer_arguments,
      .temporary_directory = parents.empty() ? temporary_directory() : parents.front().path,
      .systemroot = environment_value("SYSTEMROOT"),
      .installation = installation_key(updater.executable_path),
      .artifact = artifact_key(offered.url, offered.signature),
      .cleanup_before_exit =
          [&updater] {
            if (updater.alone && !updater.alone()) return false;
            if (updater.cleanup_before_exit) updater.cleanup_before_exit();
            return true;
          },
      // Beside the minisign signature: a signed shell starts only an installer signed by its own publisher.
      .check_installer =
          [&updater](const std::filesystem::path& installer) {
            return check_installer_publisher(updater.executable_path, installer);
          },
      .open_program = open_program,
      .exit_process =
          [&updater, &lock] {
            // The hand-off is recorded in its folder by now, which guards the installer from here.
            lock.reset();
            if (updater.exit_process) updater.exit_process(0);
            // An updater made without the framework's exit still must not return into the application.
            std::fflush(nullptr);
            os::exit_process_now(0);
          },
  };

  // Offered again: handed off from what an earlier start kept, which was verified again just now.
  if (auto kept = take_kept_artifact(updater, offered, hand_off, parents)) {
    return hand_off_written_installer(hand_off, std::move(*kept));
  }

  os::http::RequestOptions request_options;
  request_options.headers = updater.options.extra_headers;
  request_options.default_accept = "application/octet-stream";
  request_options.user_agent = updater_user_agent();
  request_options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  request_options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;

  // A patch from the running version, applied to the artifact this installation kept of it; whatever fails there,
  // the whole artifact follows in this same start.
  if (auto rebuilt = rebuild_from_delta(updater, offered, hand_off, parents, request_options, on_chunk, on_finished)) {
    return hand_off_written_installer(hand_off, std::move(*rebuilt));
  }

  // The check has parsed the address already; the serialized form is what is requested.
  auto url = parse_absolute_url(offered.url);
  if (!url) return std::unexpected(url.error());

  // The key and the signature are decoded before the download, so that the signed hash is taken as the bytes
  // arrive; their errors still come after the download's.
  ArtifactVerifier verifier(settings.pubkey, offered.signature);

  // A download of this update that an earlier start began goes on where it ended; otherwise the folder is chosen
  // before anything is fetched: a folder where the installer could not run, or that is (nearly) full, is passed
  // over.
  std::optional<PartialDownload> partial = take_partial_download(hand_off, parents);
  std::filesystem::path directory;
  std::optional<os::NewFile> file;
  std::optional<os::FileLock> in_use;
  if (partial) {
    directory = partial->directory;
    file.emplace(std::move(partial->file));
    in_use.emplace(std::move(partial->in_use));
  } else {
    auto made = create_update_directory_in(parents, hand_off.product_name, hand_off.version);
    if (!made) return std::unexpected(made.error());
    directory = *made;
  }
  DirectoryGuard guard(directory);
  if (!in_use) {
    auto held = hold_update_directory(directory);
    if (!held) return std::unexpected(held.error());
    in_use.emplace(std::move(*held));
  }
  const std::filesystem::path file_path = directory / artifact_file_name(hand_off);
  if (!file) {
    auto created = os::NewFile::create(file_path);
    if (!created) return fail(file_step_error("cannot create the download file", file_path, created.error().message));
    file.emplace(std::move(*created));
  }

  // Once the body begins, the folder records what a later start needs to ask for the rest (when the server gave a
  // validator and the length); a transfer that then breaks off keeps the folder, and a killed shell leaves it.
  bool resumable = false;
  const auto record_start = [&](const DownloadStart& start) -> Status {
    resumable = start.length && *start.length > 0 && !start.validator.empty() &&
                start.validator.size() <= kMaximumValidatorBytes;
    if (!resumable) return partial ? remove_update_record(directory) : Status{};
    UpdateRecord record{.state = UpdateRecord::State::kPartial,
                        .at = start.continued
                                  ? partial->record.at
                                  : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                        .installation = hand_off.installation,
                        .artifact = hand_off.artifact,
                        .installer = std::nullopt,
                        .told = false,
                        .validator = start.validator,
                        .length = *start.length};
    return write_update_record(directory, record);
  };
  const ArtifactCallbacks callbacks{
      .on_start = record_start,
      .on_bytes = [&verifier](std::span<const std::uint8_t> chunk) { verifier.update(chunk); },
      .on_chunk = on_chunk,
      .on_finished = on_finished,
      .on_broken_off =
          [&guard, &resumable] {
            if (resumable) guard.keep();
          },
      .free_bytes = [directory] { return os::free_bytes(directory); },
      .file_path = file_path,
  };
  auto downloaded = download_artifact(*url, request_options, *file, callbacks, max_artifact_bytes(),
                                      partial ? std::optional<ResumeFrom>(partial->resume) : std::nullopt);
  if (!downloaded) return std::unexpected(downloaded.error());

  // Verified over exactly the bytes written to the file (hashed on their way), and only then is anything in it
  // opened or run: that many bytes, through this handle.
  if (auto verified = verifier.finish(*downloaded, offered.version, settings.require_signed_version); !verified) {
    return verified;
  }

  guard.keep();  // the written hand-off owns the directory from here
  return hand_off_written_installer(
      hand_off, WrittenArtifact{directory, file_path, std::move(*file), std::move(*in_use), *downloaded});
}

}  // namespace ervo::update
