#include "update/download_and_install.hpp"

#include <cstdio>
#include <cstdlib>

#include "os/files.hpp"
#include "os/http/http_client.hpp"
#include "os/threads.hpp"
#include "update/check/check.hpp"
#include "update/check/endpoint_url.hpp"
#include "update/handoff/installer_handoff.hpp"
#include "update/handoff/installer_launch.hpp"
#include "update/handoff/update_directory.hpp"
#include "update/updater.hpp"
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

// The update lock: held from before the download until the process ends, so that of two shells that start at once
// only one downloads and starts the installer. Nothing (and success) when no user folder is known to hold it.
Result<std::optional<os::FileLock>> take_update_lock(std::string_view product_name, bool& held_elsewhere) {
  held_elsewhere = false;
  const auto folder = os::user_state_directory();
  if (!folder) return std::optional<os::FileLock>();
  auto lock = os::FileLock::try_acquire(*folder / (std::string(product_name) + "-update.lock"));
  if (!lock) return std::unexpected(lock.error());
  held_elsewhere = !lock->has_value();
  return std::move(*lock);
}

}  // namespace

Status download_and_install(const Updater& updater, const OfferedUpdate& offered, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished) {
  const UpdaterSettings& settings = updater.settings;
  HandOff hand_off{
      .product_name = updater.package_name,
      .version = offered.version,
      .install_mode = to_windows_mode(settings.windows.install_mode),
      .installer_args = settings.windows.installer_args,
      .handed_on_args = updater.installer_arguments,
      .temporary_directory = temporary_directory(),
      .systemroot = environment_value("SYSTEMROOT"),
      .cleanup_before_exit = updater.cleanup_before_exit,
      .open_program = open_program,
      .exit_process =
          [&updater] {
            if (updater.exit_process) updater.exit_process(0);
            // An updater made without the framework's exit still must not return into the application.
            std::fflush(nullptr);
            os::exit_process_now(0);
          },
  };

  bool held_elsewhere = false;
  auto lock = take_update_lock(updater.package_name, held_elsewhere);
  if (!lock) return std::unexpected(lock.error());
  // Another shell is downloading or handing off this very moment: it starts the installer, this one stays quiet.
  if (held_elsewhere) return {};
  // Holding the lock, no other shell is using an update directory: what is there was left by an interrupted one.
  remove_stale_update_directories(hand_off.temporary_directory, hand_off.product_name);

  // The check has parsed the address already; the serialized form is what is requested.
  auto url = parse_absolute_url(offered.url);
  if (!url) return std::unexpected(url.error());

  // The key and the signature are decoded before the download, so that a prehashed signature is hashed as the bytes
  // arrive; their errors still come after the download's.
  ArtifactVerifier verifier(settings.pubkey, offered.signature);

  auto directory = create_update_directory(hand_off.temporary_directory, hand_off.product_name, hand_off.version);
  if (!directory) return std::unexpected(directory.error());
  DirectoryGuard guard(*directory);
  const std::filesystem::path file_path = *directory / artifact_file_name(hand_off);
  auto file = os::NewFile::create(file_path);
  if (!file) return std::unexpected(file.error());

  os::http::RequestOptions request_options;
  request_options.headers = updater.options.extra_headers;
  request_options.default_accept = "application/octet-stream";
  request_options.user_agent = updater_user_agent();
  request_options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  request_options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  const ArtifactCallbacks callbacks{
      .on_bytes = [&verifier](std::span<const std::uint8_t> chunk) { verifier.update(chunk); },
      .on_chunk = on_chunk,
      .on_finished = on_finished,
  };
  auto downloaded = download_artifact(*url, request_options, *file, callbacks, max_artifact_bytes());
  if (!downloaded) return std::unexpected(downloaded.error());

  // Verified from the file as written (an "Ed" signature reads it through the mapping; "ED" uses the hash taken on
  // the way), and only then is anything in it opened or run.
  auto mapping = file->map();
  if (!mapping) return std::unexpected(mapping.error());
  if (auto verified = verifier.finish(mapping->bytes(), offered.version, settings.require_signed_version); !verified) {
    return verified;
  }

  guard.keep();  // the written hand-off owns the directory from here
  return hand_off_written_installer(hand_off,
                                    WrittenArtifact{*directory, file_path, std::move(*file), std::move(*mapping)});
}

}  // namespace ervo::update
