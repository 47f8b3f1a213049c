// "Obtain updater" from the running application: the one place where the updater meets the framework.
#include <memory>

#include "config/configuration.hpp"
#include "update/updater.hpp"

namespace ervo::update {

Result<Updater> obtain_updater(const framework::AppHandle& app) {
  auto plugin = std::dynamic_pointer_cast<UpdaterPlugin>(app.plugin(UpdaterPlugin::kName));
  // The entry routine registers the self-updater before anything can start the task, and a failed initialize()
  // stops the start, so both of these are broken invariants.
  if (!plugin) return fail("the self-updater is not registered");
  if (!plugin->settings()) return fail("the self-updater's settings were not read");

  const config::PackageInfo& package = app.configuration().package_info();
  return make_updater(UpdaterInputs{
      .settings = *plugin->settings(),
      .options = plugin->options(),
      .arguments = app.arguments(),
      .cleanup_before_exit = [app] { app.cleanup_before_exit(); },
      .exit_process = [app](int status) { app.exit(status); },
      // Linked in without the update task: no hold of the installation to ask.
      .alone = {},
      .package_name = package.name,
      .identifier = app.configuration().settings().identity.identifier,
      .current_version = package.version,
      .identification = Identification::of_this_build(app.configuration().build_settings().bundle_type),
      .executable_path = current_executable_path(),
  });
}

}  // namespace ervo::update
