// Handing an address to the user's default web browser.
#pragma once

#include <string_view>

#include "os/error.hpp"

namespace ervo::os {

// Starts the system's URL hand-off with `url` as one argument, without a shell and without waiting: `xdg-open` on
// Linux, `rundll32` with "url.dll,FileProtocolHandler" on Windows (both looked up as find_program does). Errors as
// spawn_detached gives them. Any thread.
Status open_in_default_browser(std::string_view url);

}  // namespace ervo::os
