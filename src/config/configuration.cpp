#include "config/configuration.hpp"

namespace ervo::config {
namespace {

Settings shell_settings(const BuildSettings& build) {
  Settings settings;
  settings.identity =
      IdentitySettings{build.product_name, build.version, "com.halvette.studio", std::nullopt, std::nullopt};
  settings.frontend = FrontendSettings{"../dist", std::nullopt, {}, {}, {}};
  settings.windows_and_security = WindowsAndSecuritySettings{};
  settings.packaging.active = true;
  settings.packaging.installer_kinds = {"all"};
  settings.packaging.create_update_artifacts = false;
  settings.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                              "icons/icon.ico"};
  settings.packaging.webview_runtime_install = "download-bootstrapper, silent";
  settings.packaging.allow_downgrades = true;

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({build.site_origin + "/downloads/studio/latest.json"});
  updater["pubkey"] = build.updater_pubkey;
  settings.plugins.emplace("updater", std::move(updater));
  return settings;
}

// A compiled-in value that does not parse is a defect of the build; the report says which value.
Error unwrap_failure(const Error& error) {
  return Error{"called `Result::unwrap()` on an `Err` value: " + error.message};
}

}  // namespace

nlohmann::json Configuration::plugin_settings(const std::string& name) const {
  const auto found = settings_.plugins.find(name);
  return found == settings_.plugins.end() ? nlohmann::json(nullptr) : found->second;
}

Result<Configuration> build_configuration(const ConfigurationInputs& inputs) {
  Configuration configuration;
  configuration.build_ = inputs.build;
  configuration.settings_ = shell_settings(inputs.build);

  if (inputs.load_default_icon) configuration.default_window_icon_ = inputs.load_default_icon();

  auto version = semver::parse(configuration.settings_.identity.version);
  if (!version) return std::unexpected(unwrap_failure(version.error()));
  configuration.package_info_ =
      PackageInfo{configuration.settings_.identity.product_name, std::move(*version), "",
                  configuration.settings_.identity.product_name + " desktop shell", "ervo-studio"};

  auto registry = std::make_shared<const PermissionRegistry>(shell_permission_registry(inputs.commands));
  auto grants = resolve_capabilities(*registry, shell_capabilities(inputs.build.site_origin, inputs.commands));
  if (!grants) return std::unexpected(unwrap_failure(grants.error()));
  configuration.permission_registry_ = std::move(registry);
  configuration.permission_grants_ = std::make_shared<const PermissionGrants>(std::move(*grants));

  configuration.page_store_ = PageStore(inputs.page_store);
  return configuration;
}

}  // namespace ervo::config
