// The per-process invoke key that the page bridge attaches to every page call.
#pragma once

#include <string>

#include "os/error.hpp"

namespace ervo {

// Draws 16 bytes from the operating system's random generator and returns them as 20 Z85 characters. Fails only
// when the generator cannot be read. Any thread.
Result<std::string> generate_invoke_key();

}  // namespace ervo
