// The login page opener behind `open_external`: opens an address under the site's login page in the user's
// default browser and refuses every other address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bridge/page_call.hpp"
#include "os/error.hpp"

namespace ervo::commands {

// `site_origin` followed by "/app-login.html?".
std::string login_page_prefix(std::string_view site_origin);

// Hands an accepted address to the browser; fails with the text of a process-start error.
using BrowserLauncher = std::function<Status(std::string_view url)>;

// Refuses with "url not allowed" unless the first bytes of `url` are exactly `prefix` (no parsing, decoding or
// normalisation); otherwise starts the hand-off with `launch` and returns its outcome. UI thread.
framework::CommandResult open_login_page(std::string_view prefix, std::string_view url, const BrowserLauncher& launch);

// The platform's hand-off (os::open_in_default_browser): on Linux `xdg-open` found on PATH with the address
// as its one argument; on Windows `rundll32` with "url.dll,FileProtocolHandler" and the address. No shell, not
// waited for. Any thread.
Status launch_default_browser(std::string_view url);

}  // namespace ervo::commands
