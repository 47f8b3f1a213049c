#include "update/handoff/installer_handoff.hpp"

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
    return fail(file_step_error("cannot make the installer executable:", path, executable.error().message));
  }
  return {};
}

Result<Installer> place_installer(const HandOff& hand_off, InstallerKind kind, WrittenArtifact& artifact) {
  if (kind == InstallerKind::kZip) {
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
    // "Extracted whole", in its safe form: entries that would leave the directory refuse the archive.
    if (auto extracted = extract_zip(artifact.verified_size, read_at, artifact.directory, space); !extracted) {
      return std::unexpected(extracted.error());
    }
    // The archive has served; only what it held stays for the installer.
    artifact.handle.close();
    std::error_code error;
    if (!std::filesystem::remove(artifact.file, error) && error) {
      return fail(file_step_error("cannot remove the download file", artifact.file, os_error_message(error.value())));
    }
    const auto found = find_top_level_installer(artifact.directory);
    if (!found) return fail("binary for the current target not found in the archive");
    Installer installer{*found, found->extension() == ".msi"};
    if (!installer.is_msi) {
      if (auto executable = make_executable(installer.path); !executable) return std::unexpected(executable.error());
    }
    return installer;
  }
  const bool is_msi = kind == InstallerKind::kMsi;
  const std::filesystem::path path =
      artifact.directory / (hand_off.product_name + "-" + hand_off.version + "-installer" + (is_msi ? ".msi" : ".exe"));
  // The file itself is run: it must be exactly what was verified.
  auto size = artifact.handle.size();
  if (!size) return fail(file_step_error("cannot read the download file", artifact.file, size.error().message));
  if (*size != artifact.verified_size) {
    return fail(file_step_error("refusing to run the download file", artifact.file,
                                "it changed after its signature was checked"));
  }
  artifact.handle.close();
  std::error_code error;
  std::filesystem::rename(artifact.file, path, error);
  if (error) return fail(file_step_error("cannot rename the download file to", path, os_error_message(error.value())));
  // On this platform the launch executes the file itself, which needs the execute bit; the package stays 0600.
  if (!is_msi) {
    if (auto executable = make_executable(path); !executable) return std::unexpected(executable.error());
  }
  return Installer{path, is_msi};
}

// The first bytes of the artifact file, enough to tell its kind.
Result<std::vector<std::uint8_t>> first_bytes(const WrittenArtifact& artifact) {
  std::vector<std::uint8_t> head(16);
  auto got = artifact.handle.read_at(0, head);
  if (!got) return fail(file_step_error("cannot read the download file", artifact.file, got.error().message));
  head.resize(*got);
  return head;
}

}  // namespace

std::string artifact_file_name(const HandOff& hand_off) {
  return hand_off.product_name + "-" + hand_off.version + "-download";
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
  // Written before the installer starts: from here the folder guards the installer's run (see take_update_turn).
  if (auto recorded = record_hand_off(artifact.directory); !recorded) return recorded;

  if (hand_off.cleanup_before_exit) hand_off.cleanup_before_exit();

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
  if (auto started = hand_off.open_program(program, parameters); !started) {
    return fail(file_step_error("cannot start the installer", installer->path, started.error().message));
  }

  guard.keep();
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
