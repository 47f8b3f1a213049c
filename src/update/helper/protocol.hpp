// The frames the shell and the update helper exchange (see frames.hpp for their form).
//
// Shell to helper, once at the start: "settings", then "header-name"/"header-value" pairs, "argument" for each
// command-line argument, "package", "identifier", "version", "bundle", "executable", and "start".
// Helper to shell, in this order only: up to kMaxNotices "notice" (a line that does not end the update) first;
// "alone" (answered with "alone", or "not-alone" while another shell of the installation runs) when an installer is
// about to start; then "cleanup" (answered with "cleaned" once the shell has cleaned up), then "exit" (a decimal
// status: the shell exits with it); or, at any point before "exit", one "failure" (the message that ended the
// update); and "done" when the update ended without a hand-off.
// The shell takes nothing else.
#pragma once

#include <cstddef>

namespace ervo::update::helper {

// The file name of the helper, beside the shell's executable.
inline constexpr char kHelperFileName[] = "ervo-update";

// The largest payload the helper accepts: far above any request (the command line included).
inline constexpr std::size_t kMaxPayload = 64 * 1024 * 1024;
// The largest payload the shell accepts from the helper: far above any update line. The helper cuts a longer
// failure message to this.
inline constexpr std::size_t kMaxHelperPayload = 1024 * 1024;

}  // namespace ervo::update::helper
