// Hand-off of a verified artifact to its installer: take the installer from the artifact file in its private update
// directory, build the installer's command line, run the clean-up before exit, start the installer, end the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/files.hpp"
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
  std::function<void()> cleanup_before_exit;
  // Starts the program with a Windows parameter string (open_program in the shell).
  std::function<Status(const std::string& program, const std::string& parameters)> open_program;
  // Ends the process with status 0; does not return in the shell.
  std::function<void()> exit_process;
};

// An artifact as the download left it: a file (still open, read through this handle a piece at a time) in a fresh
// update directory, of which the first `verified_size` bytes are what the signature check saw.
struct WrittenArtifact {
  std::filesystem::path directory;
  std::filesystem::path file;  // inside `directory`; its name has no extension
  os::NewFile handle;
  std::optional<os::FileLock> in_use;  // hold_update_directory's lock, released when the hand-off ends
  std::uint64_t verified_size = 0;     // nothing past it is read, extracted or run
};

// The name of the artifact file in the update directory: "<product>-<version>-download". Any thread.
std::string artifact_file_name(const HandOff& hand_off);

// Hands a written and verified artifact over to its installer: an unpacked installer is renamed to
// "<product>-<version>-installer.exe|.msi", a ZIP archive is extracted beside the artifact file (which is then
// removed). On success `exit_process` is called and, when it returns (in tests), so does this, with success. Any
// failure before the installer started removes the directory and is returned: "invalid updater binary format", the
// ZIP extraction's (zip_extract.hpp: counted against the directory's free space), "binary for the current target not
// found in the archive", a file operation's step and path with the operating system's message, or "cannot start the
// installer <path>: <the launch's message>". Just before the installer is started the directory records
// the hand-off (record_hand_off). On the update worker thread.
Status hand_off_written_installer(const HandOff& hand_off, WrittenArtifact artifact);

// The same for an artifact held in memory: it is written into a new update directory first. On the update worker.
Status hand_off_installer(const HandOff& hand_off, std::span<const std::uint8_t> artifact);

}  // namespace ervo::update
