// Reading a password without it ever appearing on a command line or a screen.
#pragma once

#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::os {

// The longest password line accepted; a longer line is refused rather than cut.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// Shows `prompt` on the controlling terminal and reads one line typed there with echo off (the terminal's settings
// are restored afterwards). The line, without its line end, replaces the contents of `password`, whose storage the
// caller wipes. Fails when the process has no controlling terminal. Main thread of a command-line tool.
Status read_password_from_terminal(std::string_view prompt, std::string& password);

// Reads one line (up to the first line feed, or to the end of input) from the open file descriptor `descriptor`; a
// carriage return before the line feed is dropped. Same contract for `password` as above. Any thread.
Status read_password_from_descriptor(int descriptor, std::string& password);

}  // namespace ervo::os
