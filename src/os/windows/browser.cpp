#include "os/browser.hpp"

#include <string>
#include <vector>

#include "os/process.hpp"

namespace ervo::os {

Status open_in_default_browser(std::string_view url) {
  // url.dll opens the address with the program registered for its scheme.
  const std::vector<std::string> arguments{"url.dll,FileProtocolHandler", std::string(url)};
  return spawn_detached("rundll32", arguments);
}

}  // namespace ervo::os
