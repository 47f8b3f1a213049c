#include "update/handoff/installer_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "update/handoff/installer_kind.hpp"
#include "update/handoff/update_directory.hpp"
#include "update/handoff/zip_extract.hpp"

namespace ervo::update {
namespace {

// Removes the update directory unless the installer was started and needs it.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~DirectoryGuard() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Writes an unpacked installer exclusively. An .exe gets mode 0700: on this platform the launch executes the file
// itself, which needs the execute bit; the package stays 0600.
Status write_installer_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error_message(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(os_error_message(error));
    }
    written += static_cast<std::size_t>(result);
  }
  if (::close(fd) != 0) return fail(os_error_message(errno));
  return {};
}

struct Installer {
  std::filesystem::path path;
  bool is_msi = false;
};

Result<Installer> place_installer(const HandOff& hand_off, InstallerKind kind, std::span<const std::uint8_t> artifact,
                                  const std::filesystem::path& directory) {
  if (kind == InstallerKind::kZip) {
    // "Extracted whole", in its safe form: entries that would leave the directory refuse the archive.
    if (auto extracted = extract_zip(artifact, directory); !extracted) return std::unexpected(extracted.error());
    const auto found = find_top_level_installer(directory);
    if (!found) return fail("binary for the current target not found in the archive");
    Installer installer{*found, found->extension() == ".msi"};
    if (!installer.is_msi && ::chmod(installer.path.c_str(), 0700) != 0) return fail(os_error_message(errno));
    return installer;
  }
  const bool is_msi = kind == InstallerKind::kMsi;
  const std::filesystem::path path =
      directory / (hand_off.product_name + "-" + hand_off.version + "-installer" + (is_msi ? ".msi" : ".exe"));
  if (auto written = write_installer_file(path, artifact, is_msi ? 0600 : 0700); !written) {
    return std::unexpected(written.error());
  }
  return Installer{path, is_msi};
}

}  // namespace

Status hand_off_installer(const HandOff& hand_off, std::span<const std::uint8_t> artifact) {
  const auto kind = installer_kind(artifact);
  if (!kind) return fail("invalid updater binary format");

  auto directory = create_update_directory(hand_off.temporary_directory, hand_off.product_name, hand_off.version);
  if (!directory) return std::unexpected(directory.error());
  DirectoryGuard guard(*directory);

  auto installer = place_installer(hand_off, *kind, artifact, *directory);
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

}  // namespace ervo::update
