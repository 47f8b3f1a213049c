// The application: builder, build from builder + configuration, and run.
//
//   auto builder = ApplicationBuilder::create();      // draws the invoke key
//   builder->plugin(...).command_handler(...).setup(...);
//   auto app = Application::build(std::move(*builder), std::move(configuration), platform, arguments);
//   app->run();                                        // never returns
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/page_call.hpp"
#include "bridge/plugin.hpp"
#include "config/configuration.hpp"
#include "framework/app_handle.hpp"
#include "framework/platform.hpp"
#include "framework/window.hpp"
#include "os/error.hpp"

namespace ervo::framework {

class Application;

// Runs once on the UI thread when the event loop is ready. An error ends the process with status 101 and the report
// "Failed to setup app: error encountered during setup hook: <message>".
using SetupHook = std::function<Status(Application&)>;

// The application's command handler: as the page bridge's CommandHandler, with the running application. UI thread.
using AppCommandHandler = std::function<bool(PageCall, const AppHandle&)>;

// Main thread.
class ApplicationBuilder {
 public:
  // A builder with the framework's defaults and a fresh invoke key. Fails only when the system's random generator
  // cannot be read.
  static Result<ApplicationBuilder> create();

  // Registers `plugin` under plugin->name(); initialized with its configuration section when the app is built.
  ApplicationBuilder& plugin(std::shared_ptr<Plugin> plugin);
  // Receives every admitted page call that does not address a plug-in, with the application.
  ApplicationBuilder& command_handler(AppCommandHandler handler);
  ApplicationBuilder& setup(SetupHook hook);

  const std::string& invoke_key() const { return invoke_key_; }

 private:
  friend class Application;
  explicit ApplicationBuilder(std::string invoke_key) : invoke_key_(std::move(invoke_key)) {}

  std::string invoke_key_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  AppCommandHandler command_handler_;
  SetupHook setup_hook_;
};

// What an AppHandle shares. Immutable once the application is built.
struct ApplicationState {
  config::Configuration configuration;
  std::vector<std::string> arguments;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins;
};

class Application {
 public:
  // Initializes every plug-in with its configuration section, sets up the page bridge and the platform. A plug-in's
  // error reads "invalid configuration of plugin `NAME` (plugins.NAME): <reason>". Main thread.
  static Result<Application> build(ApplicationBuilder builder, config::Configuration configuration,
                                   std::unique_ptr<Platform> platform, std::vector<std::string> arguments);

  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  // Takes the main thread over with the event loop, runs the setup hook once when the loop is ready, and ends the
  // process with the loop's exit status (0 after the last window closed). Main thread; never returns.
  [[noreturn]] void run() &&;

  AppHandle handle() const;
  const config::Configuration& configuration() const;

  // Builds a window with its webview; the framework keeps it open until the user closes it. UI thread, from the
  // setup hook or later.
  Status create_window(WindowOptions options);

 private:
  struct Parts;
  explicit Application(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace ervo::framework
