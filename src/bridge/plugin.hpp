// Plug-ins registered with the application builder under a name.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "bridge/page_call.hpp"
#include "os/error.hpp"

namespace ervo::framework {

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;

  // Called once while the application is built, on the main thread, with the plug-in's section of the configuration
  // (`plugins` -> name; null when absent). An error fails the build.
  virtual Status initialize(const nlohmann::json& settings) = 0;

  // A page call addressed to "plugin:NAME|CMD", with the command part in `call.command`. Returns false, without
  // answering, for a command the plug-in does not have.
  virtual bool handle_call(PageCall call) {
    (void)call;
    return false;
  }
};

}  // namespace ervo::framework
