// Running a command-line tool to its end and collecting what it wrote: the release tool's use of Debian's archive
// and OpenPGP programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"

namespace ervo::os {

// The descriptor on which a tool started with a secret reads it (gpg's --passphrase-fd 3).
inline constexpr int kToolSecretDescriptor = 3;

struct ToolRun {
  std::vector<std::string> command;         // the program (a bare name is looked up in PATH) and its arguments
  std::filesystem::path working_directory;  // empty: the caller's
  // Written whole to a pipe that the tool reads as kToolSecretDescriptor, then closed; nothing is passed when unset.
  std::optional<std::string_view> secret;
};

struct ToolOutcome {
  int exit_status = 0;  // the tool's exit status; 128 + N when signal N ended it
  std::string output;   // its standard output, whole (at most kMaxToolOutputBytes)
  std::string errors;   // its standard error (the first kMaxToolErrorBytes)
};

inline constexpr std::size_t kMaxToolOutputBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxToolErrorBytes = 64 * 1024;

// Starts the tool with standard input from /dev/null the caller's environment and no other descriptor of the caller's,
// waits for it to end and returns what it wrote. Fails when it cannot be started, or when its standard output exceeds
// the limit (it is then ended). Any thread.
Result<ToolOutcome> run_tool(const ToolRun& run);

}  // namespace ervo::os
