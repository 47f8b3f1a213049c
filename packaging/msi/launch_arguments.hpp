// The arguments in the MSI property LAUNCHAPPARGS, read back: the inverse of the escaping the self-updater applies to
// each handed-on argument before it joins them with single spaces (installer_command_line.hpp). Portable: built and
// tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ervo::packaging {

// `value` is the property as the installer holds it (msiexec has already made each "" of the command line one
// quote). Arguments are separated by single spaces outside quoted spans; a quoted span opens with a quote at the
// start of an argument, or right after the first "=" of an argument that begins with "-", and inside it "" is one
// quote and a lone quote closes it; elsewhere "" is one quote. Backslashes are literal. One case cannot be told
// apart, because the escaping gives it the same text: an argument beginning with "-" whose part before the first
// "=" holds a space comes back split at that space. Linear in the length of `value`. Any thread.
std::vector<std::string> decode_launch_arguments(std::string_view value);

}  // namespace ervo::packaging
