// The application configuration: the shell's fixed description of itself, compiled into the executable.
//
// Built once per process (on the configuration worker thread), never changed afterwards; read from the UI thread and
// from the update task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "config/permissions.hpp"
#include "core/page_store.hpp"
#include "core/rgba_image.hpp"
#include "core/semver/semver.hpp"
#include "os/error.hpp"

namespace ervo::config {

using framework::bridge::PermissionGrants;
using framework::bridge::PermissionRegistry;

// Identity of the product.
struct IdentitySettings {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the browser profile folder
  std::optional<std::string> schema_reference;
  std::optional<std::string> main_executable_name;
};

// Where the local pages come from. The local origin is always served from the embedded page store.
struct FrontendSettings {
  std::string frontend_directory;  // compressed into the page store at build time
  std::optional<std::string> development_server;
  std::vector<std::string> build_commands;
  std::vector<std::string> features;
  std::vector<std::string> watched_folders;
};

enum class BridgeMode {
  direct,  // the page talks to the shell without an isolating frame; announced to the page as "brownfield"
};

// Windows the framework creates on its own, and page security. Every entry keeps the framework's default.
struct WindowsAndSecuritySettings {
  std::vector<nlohmann::json> window_definitions;  // none: the setup hook makes the only window
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool keep_local_page_policy_unmodified = false;
  bool freeze_page_prototypes = false;
  BridgeMode bridge_mode = BridgeMode::direct;
  std::vector<std::string> capability_list;  // none named: the configured grants apply as they stand
  bool local_file_protocol = false;
  std::vector<std::string> local_file_protocol_paths;
  std::map<std::string, std::string> extra_local_response_headers;
  bool global_scripting_object = false;
  std::optional<nlohmann::json> tray_icon;
  bool private_window_system_interfaces = false;
};

// Read by the packaging step, not by the running program.
struct PackagingSettings {
  bool active = true;
  std::vector<std::string> installer_kinds;  // "all": every kind offered for the platform
  bool create_update_artifacts = false;
  std::vector<std::string> icons;
  std::string webview_runtime_install;  // how the installer adds a missing webview runtime
  bool allow_downgrades = true;
  std::optional<std::string> signing_certificate;
  std::optional<std::string> timestamp_url;
  std::optional<std::string> digest_algorithm;
  std::optional<std::string> sign_command;
};

struct Settings {
  IdentitySettings identity;
  FrontendSettings frontend;
  WindowsAndSecuritySettings windows_and_security;
  PackagingSettings packaging;
  // Keyed by plug-in name; exactly one entry, "updater", the self-updater's settings.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string short_name;
};

// Loads the default window icon, or gives nothing when it cannot (silently). Runs on the configuration thread.
using IconLoader = std::function<std::optional<RgbaImage>()>;

struct ConfigurationInputs {
  BuildSettings build;  // normally build_settings()
  PageStoreDescriptor page_store;
  IconLoader load_default_icon;
  // The shell's commands (commands::command_access() of its command table), for the permission set and capabilities.
  std::vector<CommandAccess> commands;
};

class Configuration {
 public:
  const Settings& settings() const { return settings_; }
  const PackageInfo& package_info() const { return package_info_; }
  const BuildSettings& build_settings() const { return build_; }
  // Given to every window that sets no icon of its own; nothing when the icon could not be loaded.
  const std::optional<RgbaImage>& default_window_icon() const { return default_window_icon_; }
  const PageStore& page_store() const { return page_store_; }
  const std::shared_ptr<const PermissionRegistry>& permission_registry() const { return permission_registry_; }
  const std::shared_ptr<const PermissionGrants>& permission_grants() const { return permission_grants_; }

  // The settings of plug-in `name` (`plugins` -> name), or null when it has none.
  nlohmann::json plugin_settings(const std::string& name) const;

 private:
  friend Result<Configuration> build_configuration(const ConfigurationInputs& inputs);

  Settings settings_;
  PackageInfo package_info_;
  BuildSettings build_;
  std::optional<RgbaImage> default_window_icon_;
  PageStore page_store_;
  std::shared_ptr<const PermissionRegistry> permission_registry_;
  std::shared_ptr<const PermissionGrants> permission_grants_;
};

// Puts the configuration together: settings, default icon, package information (parses the version), permission
// registry and grants, page store. Fails only when a compiled-in value does not parse, which the shipped values rule
// out. Configuration thread.
Result<Configuration> build_configuration(const ConfigurationInputs& inputs);

}  // namespace ervo::config
