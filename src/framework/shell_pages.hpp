// The page the shell puts in a window in place of the engine's own for a failed navigation: the engine's message.
// Plain HTML on the shell's dark background, no script.
#pragma once

#include <string>
#include <string_view>

namespace ervo::framework {

// A page that shows `message`, HTML-escaped. Any thread.
std::string failure_page(std::string_view message);

}  // namespace ervo::framework
