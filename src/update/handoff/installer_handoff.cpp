#include "update/handoff/installer_handoff.hpp"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "update/handoff/installer_kind.hpp"
#include "update/handoff/update_directory.hpp"
#include "update/handoff/zip_extract.hpp"

namespace ervo::update {
namespace {

struct Installer {
  std::filesystem::path path;
  bool is_msi = false;
};

Status make_executable(const std::filesystem::path& path) {
  if (auto executable = os::make_owner_executable(path); !executable) {
    return fail(file_step_error("cannot make the installer executable", path, executable.error().message));
  }
  return {};
}

// The payload folder, made afresh for an archive (what an earlier extraction left goes), kept for an installer.
Result<std::filesystem::path> make_payload_folder(const WrittenArtifact& artifact, bool fresh) {
  std::filesystem::path payload = artifact.directory / kPayloadFolderName;
  std::error_code error;
  if (fresh) std::filesystem::remove_all(payload, error);
  if (error) return fail(file_step_error("cannot remove the payload folder", payload, os_error_message(error.value())));
  auto made = os::create_private_directory(payload);
  if (!made) return fail(file_step_error("cannot create the payload folder", payload, made.error().message));
  return payload;
}

Result<Installer> place_installer(const HandOff& hand_off, InstallerKind kind, WrittenArtifact& artifact) {
  if (kind == InstallerKind::kZip) {
    auto payload = make_payload_folder(artifact, true);
    if (!payload) return std::unexpected(payload.error());
    // Read through the handle the signature check read, up to the length it verified: whatever the file holds
    // beyond it was never checked.
    const os::NewFile& handle = artifact.handle;
    const ReadAt read_at = [&handle](std::uint64_t offset, std::span<std::uint8_t> into) {
      return handle.read_at(offset, into);
    };
    const std::filesystem::path& directory = artifact.directory;
    const ExtractionSpace space{.archive_path = artifact.file,
                                .written_beside = artifact.verified_size,
                                .free_bytes = [&directory] { return os::free_bytes(directory); }};
    // "Extracted whole", in its safe form: entries that would leave the folder refuse the archive.
    if (auto extracted = extract_zip(artifact.verified_size, read_at, *payload, space); !extracted) {
      return std::unexpected(extracted.error());
    }
    // The archive has served; it stays beside the payload, to be offered again should the installer fail.
    artifact.handle.close();
    const auto found = find_top_level_installer(*payload);
    if (!found) return fail("binary for the current target not found in the archive");
    Installer installer{*found, found->extension() == ".msi"};
    if (!installer.is_msi) {
      if (auto executable = make_executable(installer.path); !executable) return std::unexpected(executable.error());
    }
    return installer;
  }
  auto payload = make_payload_folder(artifact, false);
  if (!payload) return std::unexpected(payload.error());
  const bool is_msi = kind == InstallerKind::kMsi;
  const std::filesystem::path path =
      *payload / (hand_off.product_name + "-" + hand_off.version + "-installer" + (is_msi ? ".msi" : ".exe"));
  // The file itself is run: it must be exactly what was verified.
  auto size = artifact.handle.size();
  if (!size) return fail(file_step_error("cannot read the download file", artifact.file, size.error().message));
  if (*size != artifact.verified_size) {
    return fail(file_step_error("refusing to run the download file", artifact.file,
                                "it changed after its signature was checked"));
  }
  artifact.handle.close();
  if (artifact.file != path) {
    std::error_code error;
    std::filesystem::rename(artifact.file, path, error);
    if (error) {
      return fail(file_step_error("cannot rename the download file to", path, os_error_message(error.value())));
    }
  }
  // On this platform the launch executes the file itself, which needs the execute bit; the package stays 0600.
  if (!is_msi) {
    if (auto executable = make_executable(path); !executable) return std::unexpected(executable.error());
  }
  return Installer{path, is_msi};
}

std::chrono::system_clock::time_point now_in_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The first bytes of the artifact file, enough to tell its kind.
Result<std::vector<std::uint8_t>> first_bytes(const WrittenArtifact& artifact) {
  std::vector<std::uint8_t> head(16);
  auto got = artifact.handle.read_at(0, head);
  if (!got) return fail(file_step_error("cannot read the download file", artifact.file, got.error().message));
  // Cuts the buffer to what was read: a 5-byte file yields 5 bytes, not 5 followed by 11 zeros
  // that were never in it.
  head.resize(*got);
  return head;
}

}  // namespace

std::string artifact_file_name(const HandOff& hand_off) {
  return hand_off.product_name + "-" + hand_off.version + "-download";
}

std::optional<std::filesystem::path> kept_artifact_file(const std::filesystem::path& directory,
                                                        std::string_view product_name, std::string_view version) {
  const std::string prefix = std::string(product_name) + "-" + std::string(version);
  std::filesystem::path download = directory / (prefix + "-download");
  if (os::is_plain_file(download)) return download;
  const std::filesystem::path payload = directory / kPayloadFolderName;
  for (const char* extension : {".exe", ".msi"}) {
    std::filesystem::path installer = payload / (prefix + "-installer" + extension);
    if (os::is_plain_file(installer)) return installer;
  }
  return std::nullopt;
}

Status hand_off_written_installer(const HandOff& hand_off, WrittenArtifact artifact) {
  DirectoryGuard guard(artifact.directory);
  // Released before the guard removes the folder (Windows removes no file that is open).
  std::optional<os::FileLock> in_use = std::move(artifact.in_use);
  auto head = first_bytes(artifact);
  if (!head) return std::unexpected(head.error());
  const auto kind = installer_kind(*head);
  if (!kind) return fail("invalid updater binary format");

  auto installer = place_installer(hand_off, *kind, artifact);
  if (!installer) return std::unexpected(installer.error());
  if (hand_off.check_installer) {
    if (auto checked = hand_off.check_installer(installer->path); !checked) return checked;
  }

  UpdateRecord record{.state = UpdateRecord::State::kVerified,
                      .at = now_in_seconds(),
                      .installation = hand_off.installation,
                      .artifact = hand_off.artifact,
                      .installer = std::nullopt,
                      .told = false,
                      .validator = {},
                      .length = 0};
  if (hand_off.cleanup_before_exit && !hand_off.cleanup_before_exit()) {
    // Its installer would find the other shell's files in use: the verified update waits for a start that runs
    // alone.
    if (auto recorded = write_update_record(artifact.directory, record); !recorded) return recorded;
    guard.keep();
    return fail("the update to " + hand_off.version + " waits for the next start: another " + hand_off.product_name +
                " of this installation is running");
  }
  // Written before the installer starts: from here the folder guards the installer's run (see take_update_turn).
  record.state = UpdateRecord::State::kHandedOff;
  if (auto recorded = write_update_record(artifact.directory, record); !recorded) return recorded;

  std::string program;
  std::string parameters;
  if (installer->is_msi) {
    program = windows::msiexec_program(hand_off.systemroot);
    parameters = windows::msi_parameters(installer->path.string(), hand_off.install_mode, hand_off.handed_on_args,
                                         hand_off.installer_args);
  } else {
    program = installer->path.string();
    parameters = windows::nsis_parameters(hand_off.install_mode, hand_off.handed_on_args, hand_off.installer_args);
  }
  auto started = hand_off.open_program(program, parameters);
  if (!started) return fail(file_step_error("cannot start the installer", installer->path, started.error().message));
  guard.keep();
  // With its process, a later start tells a running installer from one that has ended; without (the record could
  // not be rewritten, or the process is unknown), the time alone guards it.
  if (*started) {
    record.installer = std::move(*started);
    (void)write_update_record(artifact.directory, record);
  }
  hand_off.exit_process();
  return {};
}

Status hand_off_installer(const HandOff& hand_off, std::span<const std::uint8_t> artifact) {
  // Nothing is written for an artifact of no known kind.
  if (!installer_kind(artifact)) return fail("invalid updater binary format");
  auto directory = create_update_directory(hand_off.temporary_directory, hand_off.product_name, hand_off.version);
  if (!directory) return std::unexpected(directory.error());
  DirectoryGuard guard(*directory);
  const std::filesystem::path file = *directory / artifact_file_name(hand_off);
  auto handle = os::NewFile::create(file);
  if (!handle) return fail(file_step_error("cannot create the download file", file, handle.error().message));
  if (auto written = handle->write_all(artifact); !written) {
    return fail(file_step_error("cannot write the download file", file, written.error().message));
  }
  auto in_use = hold_update_directory(*directory);
  if (!in_use) return std::unexpected(in_use.error());
  guard.keep();  // from here the written hand-off owns the directory
  return hand_off_written_installer(
      hand_off, WrittenArtifact{*directory, file, std::move(*handle), std::move(*in_use), artifact.size()});
}

}  // namespace ervo::update
