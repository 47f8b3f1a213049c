/*
 * Passes the address as one argument to xdg-open; success means that program started, not that a
 * page opened.
 */
#include "os/browser.hpp"

#include <string>
#include <vector>

#include "os/process.hpp"

namespace ervo::os {

Status open_in_default_browser(std::string_view url) {
  const std::vector<std::string> arguments{std::string(url)};
  return spawn_detached("xdg-open", arguments);
}

}  // namespace ervo::os
