// The frames the shell and the update helper exchange (see frames.hpp for their form).
//
// Shell to helper, once at the start: "settings", then "header-name"/"header-value" pairs, "argument" for each
// command-line argument, "package", "version", "bundle", "executable", and "start".
// Helper to shell: "stdout"/"stderr" (a line to write), "failure" (the message that ended the update), "cleanup"
// (answered with "cleaned" once the shell has cleaned up), "exit" (a decimal status: the shell exits with it), and
// "done" when the update ended without a hand-off.
#pragma once

#include <cstddef>

namespace ervo::update::helper {

// The file name of the helper, beside the shell's executable.
inline constexpr char kHelperFileName[] = "ervo-update";

// The largest payload either side accepts: far above any request (the command line included) or update line.
inline constexpr std::size_t kMaxPayload = 64 * 1024 * 1024;

}  // namespace ervo::update::helper
