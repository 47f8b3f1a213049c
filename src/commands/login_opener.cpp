/*
 * Compares an address with a login page prefix and calls the launcher only on a match.
 */
#include "commands/login_opener.hpp"

#include <string>

#include "os/browser.hpp"

namespace ervo::commands {

std::string login_page_prefix(std::string_view site_origin) {
  std::string prefix(site_origin);
  prefix.append("/app-login.html?");
  return prefix;
}

framework::CommandResult open_login_page(std::string_view prefix, std::string_view url, const BrowserLauncher& launch) {
  if (url.size() < prefix.size() || url.substr(0, prefix.size()) != prefix) {
    return std::unexpected(std::string("url not allowed"));
  }
  if (Status launched = launch(url); !launched) return std::unexpected(std::move(launched.error().message));
  return {};
}

Status launch_default_browser(std::string_view url) { return os::open_in_default_browser(url); }

}  // namespace ervo::commands
