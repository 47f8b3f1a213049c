// The release tool's commands: keygen, sign, manifest, verify, delta, apt-keygen, apt and authenticode.
#pragma once

#include <span>
#include <string>

namespace ervo::release {

// Exit statuses, as command-line tools use them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs the tool on `arguments` (without the program name): output on standard output, errors as one line on
// standard error. Returns the exit status. Main thread.
int run_release_tool(std::span<const std::string> arguments);

}  // namespace ervo::release
