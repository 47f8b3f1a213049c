// Hand-off of a verified artifact to its installer: take the installer from the artifact file in its private update
// directory, build the installer's command line, run the clean-up before exit, start the installer, end the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "os/windows/installer_command_line.hpp"

namespace ervo::update {

struct HandOff {
  std::string product_name;  // "ERVO Studio"
  std::string version;       // the offered version text
  windows::InstallMode install_mode = windows::InstallMode::kPassive;
  std::vector<std::string> installer_args;  // appended unchanged
  std::vector<std::string> handed_on_args;  // the running process's arguments after the program path
  std::filesystem::path temporary_directory;
  std::optional<std::string> systemroot;  // the SYSTEMROOT environment variable, for the msiexec path
  std::string installation;               // installation_key of this shell, for the record
  std::string artifact;                   // artifact_key of the update, for the record
  // The framework's clean-up before exit, once no other shell of this installation runs; false (and nothing
  // cleaned up) when one does: its files are in use, so the installer would fail.
  std::function<bool()> cleanup_before_exit;
  // Judges the installer file once it is in place, before anything is recorded or run (the publisher check in the
  // shell); nothing when unset.
  std::function<Status(const std::filesystem::path& installer)> check_installer;
  // Starts the program with a Windows parameter string (open_program in the shell); gives its process when known.
  std::function<Result<std::optional<os::ProcessIdentity>>(const std::string& program, const std::string& parameters)>
      open_program;
  // Ends the process with status 0; does not return in the shell.
  std::function<void()> exit_process;
};

// An artifact as the download left it: a file (still open, read through this handle a piece at a time) in an
// update directory, of which the first `verified_size` bytes are what the signature check saw; or, offered again,
// the verified file a failed or postponed hand-off kept there.
struct WrittenArtifact {
  std::filesystem::path directory;
  std::filesystem::path file;  // the download file in `directory`, or the installer kept in its payload folder
  os::NewFile handle;
  std::optional<os::FileLock> in_use;  // hold_update_directory's lock, released when the hand-off ends
  std::uint64_t verified_size = 0;     // nothing past it is read, extracted or run
};

// The name of the artifact file in the update directory: "<product>-<version>-download". Any thread.
std::string artifact_file_name(const HandOff& hand_off);

// The verified file that a hand-off left in `directory` for `version`: the download beside the payload (an archive),
// else the installer in the payload folder; nothing when neither is a plain file. Any thread.
std::optional<std::filesystem::path> kept_artifact_file(const std::filesystem::path& directory,
                                                        std::string_view product_name, std::string_view version);

// Hands a written and verified artifact over to its installer, in the directory's payload folder (kPayloadFolderName):
// an unpacked installer is moved there as "<product>-<version>-installer.exe|.msi", a ZIP archive is extracted
// there (the download file stays beside it, so that a failed install can be offered again without a download).
// Then the clean-up before exit; when it says that another shell of the installation runs, the directory is kept
// with a record of the verified update and the hand-off ends with "the update to <version> waits for the next
// start: another <product> of this installation is running". Otherwise the record of the hand-off is written, the
// installer started, its process added to the record, and `exit_process` called; when it returns (in tests), so does
// this, with success. Any other failure before the installer started removes the directory and is returned:
// "invalid updater binary format", the ZIP extraction's (zip_extract.hpp: counted against the directory's free
// space), "binary for the current target not found in the archive", a file operation's step and path with the
// operating system's message, or "cannot start the installer <path>: <the launch's message>". On the update worker
// thread.
Status hand_off_written_installer(const HandOff& hand_off, WrittenArtifact artifact);

// The same for an artifact held in memory: it is written into a new update directory first. On the update worker.
Status hand_off_installer(const HandOff& hand_off, std::span<const std::uint8_t> artifact);

}  // namespace ervo::update
