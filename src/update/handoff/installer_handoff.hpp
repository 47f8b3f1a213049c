// Hand-off of a verified artifact to its installer: write it into a new private directory, build the installer's
// command line, run the clean-up before exit, start the installer, end the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/windows/installer_command_line.hpp"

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

// Hands `artifact` over to its installer as described by `hand_off`. On success `exit_process` is called and, when
// it returns (in tests), so does this, with success. Any failure before the installer started removes the directory
// again and is returned: "invalid updater binary format", the ZIP reader's message, "binary for the current target not
// found in the archive", the operating system's message, or the launch's. On the update worker thread.
Status hand_off_installer(const HandOff& hand_off, std::span<const std::uint8_t> artifact);

}  // namespace ervo::update
