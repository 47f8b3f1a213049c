/*
 * Assembles an application from a builder, a configuration and a platform, then runs it until the
 * process ends. Plugins are initialised first and stored in a shared state; a bridge that looks
 * them up there is then handed to the platform, so a bad plugin configuration stops the build
 * before the platform is touched. The bridge and the platform receive the same invoke key, made
 * once when the builder is created. Handles share ownership of the state, while the bridge
 * callbacks hold only weak references to it.
 */
#include "framework/application.hpp"

#include <utility>

#include "bridge/bridge.hpp"
#include "core/invoke_key.hpp"
#include "core/stdio_lines.hpp"
#include "framework/local_origin.hpp"

namespace ervo::framework {

Result<ApplicationBuilder> ApplicationBuilder::create() {
  auto key = generate_invoke_key();
  if (!key) return std::unexpected(key.error());
  return ApplicationBuilder(std::move(*key));
}

ApplicationBuilder& ApplicationBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

// Holds a single handler: a second call replaces the first, whereas plugins accumulate.
ApplicationBuilder& ApplicationBuilder::command_handler(AppCommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
  setup_hook_ = std::move(hook);
  return *this;
}

// Members are destroyed in reverse order, so the platform goes before the state whose
// configuration it was given pointers into. Keep `state` first.
struct Application::Parts {
  std::shared_ptr<ApplicationState> state;
  std::unique_ptr<Platform> platform;
  SetupHook setup_hook;
};

Application::Application(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here, where Parts is complete, because unique_ptr needs the full type to delete it. A
// moved-from Application has null parts_ and must not be used further.
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

Result<Application> Application::build(ApplicationBuilder builder, config::Configuration configuration,
                                       std::unique_ptr<Platform> platform, std::vector<std::string> arguments) {
  auto state = std::make_shared<ApplicationState>(ApplicationState{std::move(configuration), std::move(arguments), {}});

  for (auto& plugin : builder.plugins_) {
    const std::string name(plugin->name());
    if (auto status = plugin->initialize(state->configuration.plugin_settings(name)); !status) {
      return fail("invalid configuration of plugin `" + name + "` (plugins." + name + "): " + status.error().message);
    }
    // With duplicate names the later plugin replaces the earlier one, although both have been
    // initialised by then.
    state->plugins.insert_or_assign(name, std::move(plugin));
  }

  bridge::BridgeSetup bridge_setup;
  bridge_setup.invoke_key = builder.invoke_key_;
  bridge_setup.grants = state->configuration.permission_grants();
  bridge_setup.local_origins = {{kLocalScheme, kLocalHost}};
  // The state outlives every page call: the process ends before the application is destroyed.
  if (builder.command_handler_) {
    bridge_setup.command_handler = [handler = std::move(builder.command_handler_),
                                    weak = std::weak_ptr<const ApplicationState>(state)](PageCall call) {
      const auto locked = weak.lock();
      return locked && handler(std::move(call), AppHandle(locked));
    };
  }
  // Looks the name up at call time; the returned shared_ptr keeps the plugin alive after the lock
  // on the state is released.
  bridge_setup.find_plugin = [weak = std::weak_ptr<const ApplicationState>(state)](std::string_view name) {
    const auto locked = weak.lock();
    if (!locked) return std::shared_ptr<Plugin>{};
    const auto found = locked->plugins.find(name);
    return found == locked->plugins.end() ? std::shared_ptr<Plugin>{} : found->second;
  };
  bridge_setup.write_diagnostic_line = [](std::string_view line) { stdio::write_stderr_line(line); };

  PlatformSetup platform_setup;
  platform_setup.application_id = state->configuration.settings().identity.identifier;
  platform_setup.invoke_key = builder.invoke_key_;
  // These addresses stay valid when the Application is moved, because the state lives on the heap
  // and only its shared_ptr moves.
  platform_setup.page_store = &state->configuration.page_store();
  platform_setup.default_window_icon = &state->configuration.default_window_icon();
  platform_setup.bridge = std::make_shared<bridge::Bridge>(std::move(bridge_setup));
  if (auto status = platform->initialize(platform_setup); !status) return std::unexpected(status.error());

  return Application(
      std::make_unique<Parts>(Parts{std::move(state), std::move(platform), std::move(builder.setup_hook_)}));
}

void Application::run() && {
  const AppHandle app = handle();
  Platform& platform = *parts_->platform;
  const int status = platform.run([this, app] {
    // Moving the hook out first means it runs at most once, and a repeated callback finds it
    // empty.
    SetupHook hook = std::move(parts_->setup_hook);
    if (!hook) return;
    if (auto result = hook(*this); !result) {
      stdio::write_stderr_line("Failed to setup app: error encountered during setup hook: " + result.error().message);
      // Ends the process from inside platform.run, so the exit below is not reached and the status
      // is 101.
      app.exit(101);
    }
  });
  // Does not return, so the `this` captured above stays valid for as long as the callback can run.
  app.exit(status);
}

AppHandle Application::handle() const { return AppHandle(parts_->state); }

const config::Configuration& Application::configuration() const { return parts_->state->configuration; }

Status Application::create_window(WindowOptions options) { return parts_->platform->create_window(std::move(options)); }

}  // namespace ervo::framework
