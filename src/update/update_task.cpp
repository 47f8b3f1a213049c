#include "update/update_task.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.hpp"
#include "core/stdio_lines.hpp"
#include "core/trace_writer.hpp"
#include "framework/runtime.hpp"
#include "os/executable_path.hpp"
#include "update/helper/update_host.hpp"
#include "update/installation_lock.hpp"
#include "update/package_manager.hpp"
#include "update/start_signal.hpp"
#include "update/update_line.hpp"
#include "update/updater_plugin.hpp"

#if ERVO_UPDATE_HELPER
#include "update/helper/protocol.hpp"
#include "update/helper/run_in_helper.hpp"
#else
#include "update/run_from_host.hpp"
#endif

namespace ervo::update {
namespace {

// Runs the flow: in the update helper beside the executable, or linked in. Runtime worker thread.
void run_flow(const ErvoUpdateHost& host, const std::filesystem::path& executable) {
#if ERVO_UPDATE_HELPER
  helper::run_update_in_helper(executable.parent_path() / helper::kHelperFileName, host);
#else
  (void)executable;
  run_update_from_host(host);
#endif
}

// What the host table points at, owned here for the duration of the call.
struct HostValues {
  std::string settings_json;
  std::vector<ErvoUpdateHeader> extra_headers;
  std::vector<ErvoUpdateText> arguments;
  std::string package_name;
  std::string identifier;
  std::string current_version;
  std::string bundle_type;
  std::filesystem::path executable;
  std::string executable_path;  // UTF-8
};

// The state the module's callbacks reach through the table's context.
struct HostContext {
  const framework::AppHandle* app;
  std::optional<std::string> failure;
  os::SharedFileLock* installation;  // this shell's hold of its installation, when it has one
};

// This shell's hold of its installation, for the rest of the process's life (installation_lock.hpp).
std::optional<os::SharedFileLock>& installation_hold() {
  static std::optional<os::SharedFileLock> hold;
  return hold;
}

// Whether no other shell of this installation runs; yes, too, where that cannot be known (no hold). Once yes, the
// hold is exclusive until the process ends, so that shells that start meanwhile do not update.
bool alone_in_installation(os::SharedFileLock* installation) {
  if (installation == nullptr) return true;
  auto exclusive = installation->try_make_exclusive();
  return !exclusive || *exclusive;
}

Result<HostValues> collect_host_values(const framework::AppHandle& app, const UpdaterPlugin& plugin) {
  HostValues values;
  const nlohmann::json settings = app.configuration().plugin_settings(std::string(UpdaterPlugin::kName));
  // The settings were read from this same value when the application was built, so only text that is not UTF-8
  // can make this fail.
  try {
    values.settings_json = settings.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("the updater settings cannot be handed to the update module: ") + error.what());
  }
  for (const auto& [name, value] : plugin.options().extra_headers) {
    values.extra_headers.push_back(ErvoUpdateHeader{text_of(name), text_of(value)});
  }
  for (const std::string& argument : app.arguments()) values.arguments.push_back(text_of(argument));
  const config::PackageInfo& package = app.configuration().package_info();
  values.package_name = package.name;
  values.identifier = app.configuration().settings().identity.identifier;
  values.current_version = package.version.to_string();
  values.bundle_type = app.configuration().build_settings().bundle_type;
  auto executable = os::current_executable_path();
  if (!executable) return fail("cannot find the shell's executable: " + executable.error().message);
  values.executable = *executable;
  const std::u8string path = executable->u8string();
  values.executable_path.assign(path.begin(), path.end());
  return values;
}

// Runs the update flow with this application's values once the first page has loaded (or kFirstPageWait has
// passed); the first error ends the task. Runtime worker thread.
Status run_update(const framework::AppHandle& app, StartSignal& first_page) {
  auto plugin = std::dynamic_pointer_cast<UpdaterPlugin>(app.plugin(UpdaterPlugin::kName));
  // The entry routine registers the self-updater before anything can start the task, and a failed initialize()
  // stops the start, so both of these are broken invariants.
  if (!plugin) return fail("the self-updater is not registered");
  if (!plugin->settings()) return fail("the self-updater's settings were not read");
  auto values = collect_host_values(app, *plugin);
  if (!values) return std::unexpected(values.error());
  // Held before anything else of the update, so that a shell that hands off sees this one from the start.
  std::optional<os::SharedFileLock>& hold = installation_hold();
  if (!hold) hold = hold_installation(values->identifier, values->package_name, values->executable);
  HostContext context{&app, std::nullopt, hold ? &*hold : nullptr};
  const ErvoUpdateHost host{
      .settings_json = text_of(values->settings_json),
      .extra_headers = values->extra_headers.data(),
      .extra_header_count = values->extra_headers.size(),
      .arguments = values->arguments.data(),
      .argument_count = values->arguments.size(),
      .package_name = text_of(values->package_name),
      .identifier = text_of(values->identifier),
      .current_version = text_of(values->current_version),
      .bundle_type = text_of(values->bundle_type),
      .executable_path = text_of(values->executable_path),
      .context = &context,
      .write_stdout_line = [](ErvoUpdateText line) { trace::write_stdout_line(std::string(view_of(line))); },
      .write_stderr_line = [](ErvoUpdateText line) { stdio::write_stderr_line(view_of(line)); },
      .cleanup_before_exit = [](void* c) { static_cast<HostContext*>(c)->app->cleanup_before_exit(); },
      .exit_process = [](void* c, int status) { static_cast<HostContext*>(c)->app->exit(status); },
      .report_failure =
          [](void* c, ErvoUpdateText message) {
            static_cast<HostContext*>(c)->failure = std::string(view_of(message));
          },
      .report_notice = [](void*, ErvoUpdateText message) { stdio::write_stderr_line(update_line(view_of(message))); },
      .alone = [](void* c) { return alone_in_installation(static_cast<HostContext*>(c)->installation) ? 1 : 0; },
  };
  // The helper's start and its check would compete with the engine's own start for the processors.
  first_page.wait_for(kFirstPageWait);
  run_flow(host, values->executable);
  // A hand-off that failed started no installer: a hold made exclusive for it lets other shells come again.
  if (hold && context.failure) hold->make_shared();
  if (context.failure) return fail(std::move(*context.failure));
  return {};
}

}  // namespace

void start_update_task(framework::AppHandle app, std::shared_ptr<StartSignal> first_page) {
  if (updated_by_package_manager(app.configuration().build_settings().bundle_type)) return;
  framework::spawn([app = std::move(app), first_page = std::move(first_page)] {
    // Whatever fails in the task ends the task alone, with one line; the window goes on.
    const Status done = run_contained([&app, &first_page] { return run_update(app, *first_page); });
    if (done) return;
    try {
      stdio::write_stderr_line(update_line(done.error().message));
    } catch (...) {
      stdio::write_stderr_line("[update] out of memory");
    }
  });
}

}  // namespace ervo::update
