// The self-updater's settings: the `updater` object of the application configuration's `plugins`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace ervo::update {

enum class InstallMode {
  basic_ui,  // "basicUi"
  quiet,     // "quiet"
  passive,   // "passive"
};

struct WindowsInstallerSettings {
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // absolute URLs, as written (markers not yet expanded)
  std::string pubkey;                  // base64 of the minisign public-key file
  WindowsInstallerSettings windows;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
};

// Reads and validates `settings` (the `updater` object; null when the configuration has none). Keys are accepted in
// camel case and in kebab case (`allowDowngrades`, `allow-downgrades`); unknown keys are ignored. The error message
// is the reason alone, for example "missing field `pubkey`" or "The configured updater endpoint must use a secure
// protocol like `https`."; the caller names the plug-in. Any thread.
Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings);

}  // namespace ervo::update
