#include "update/handoff/installer_handoff.hpp"

#include <system_error>
#include <utility>

#include "update/handoff/installer_kind.hpp"
#include "update/handoff/update_directory.hpp"
#include "update/handoff/zip_extract.hpp"

namespace ervo::update {
namespace {

struct Installer {
  std::filesystem::path path;
  bool is_msi = false;
};

Result<Installer> place_installer(const HandOff& hand_off, InstallerKind kind, WrittenArtifact& artifact) {
  if (kind == InstallerKind::kZip) {
    // "Extracted whole", in its safe form: entries that would leave the directory refuse the archive.
    if (auto extracted = extract_zip(artifact.mapping.bytes(), artifact.directory); !extracted) {
      return std::unexpected(extracted.error());
    }
    // The archive has served; only what it held stays for the installer.
    artifact.mapping = {};
    artifact.handle.close();
    std::error_code error;
    if (!std::filesystem::remove(artifact.file, error) && error) return fail(os_error_message(error.value()));
    const auto found = find_top_level_installer(artifact.directory);
    if (!found) return fail("binary for the current target not found in the archive");
    Installer installer{*found, found->extension() == ".msi"};
    if (!installer.is_msi) {
      if (auto executable = os::make_owner_executable(installer.path); !executable) {
        return std::unexpected(executable.error());
      }
    }
    return installer;
  }
  const bool is_msi = kind == InstallerKind::kMsi;
  const std::filesystem::path path =
      artifact.directory / (hand_off.product_name + "-" + hand_off.version + "-installer" + (is_msi ? ".msi" : ".exe"));
  artifact.mapping = {};
  artifact.handle.close();
  std::error_code error;
  std::filesystem::rename(artifact.file, path, error);
  if (error) return fail(os_error_message(error.value()));
  // On this platform the launch executes the file itself, which needs the execute bit; the package stays 0600.
  if (!is_msi) {
    if (auto executable = os::make_owner_executable(path); !executable) {
      return std::unexpected(executable.error());
    }
  }
  return Installer{path, is_msi};
}

}  // namespace

std::string artifact_file_name(const HandOff& hand_off) {
  return hand_off.product_name + "-" + hand_off.version + "-download";
}

Status hand_off_written_installer(const HandOff& hand_off, WrittenArtifact artifact) {
  DirectoryGuard guard(artifact.directory);
  const auto kind = installer_kind(artifact.mapping.bytes());
  if (!kind) return fail("invalid updater binary format");

  auto installer = place_installer(hand_off, *kind, artifact);
  if (!installer) return std::unexpected(installer.error());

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
  if (auto started = hand_off.open_program(program, parameters); !started) return started;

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
  if (!handle) return std::unexpected(handle.error());
  if (auto written = handle->write_all(artifact); !written) return written;
  auto mapping = handle->map();
  if (!mapping) return std::unexpected(mapping.error());
  guard.keep();  // from here the written hand-off owns the directory
  return hand_off_written_installer(hand_off,
                                    WrittenArtifact{*directory, file, std::move(*handle), std::move(*mapping)});
}

}  // namespace ervo::update
