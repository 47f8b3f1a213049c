// The self-updater as a plug-in of the application: named "updater", it reads its settings from the configuration's
// `plugins` -> `updater` when the application is built, and keeps them for the update task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/plugin.hpp"
#include "update/updater_settings.hpp"

namespace ervo::update {

// What the self-updater was registered with besides its settings. The shell registers it with the defaults: no
// extra request headers, no request time limit, no proxy, no target override, the default version rule, and restart
// after install on.
struct RegistrationOptions {
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

class UpdaterPlugin final : public framework::Plugin {
 public:
  static constexpr std::string_view kName = "updater";

  explicit UpdaterPlugin(RegistrationOptions options = {}) : options_(std::move(options)) {}

  std::string_view name() const override { return kName; }

  // Reads and validates the settings. UI thread, once, while the application is built (before any update task).
  Status initialize(const nlohmann::json& settings) override;

  // The page may not call the updater: it has no commands.
  bool handle_call(framework::PageCall call) override;

  // The registration state, for "obtain updater". Set once by initialize() and never changed afterwards, so any
  // thread may read it once the application is built. Empty before a successful initialize().
  const std::optional<UpdaterSettings>& settings() const { return settings_; }
  const RegistrationOptions& options() const { return options_; }

 private:
  RegistrationOptions options_;
  std::optional<UpdaterSettings> settings_;
};

}  // namespace ervo::update
