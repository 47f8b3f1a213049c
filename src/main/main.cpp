// The entry routine of ERVO Studio.
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "config/build_settings.hpp"
#include "config/configuration.hpp"
#include "config/embedded_resources.hpp"
#include "core/start_instant.hpp"
#include "core/stdio_lines.hpp"
#include "core/trace_writer.hpp"
#include "framework/application.hpp"
#include "framework/backend_entry.hpp"
#include "main/configuration_thread.hpp"
#include "main/setup_hook.hpp"
#include "os/threads.hpp"
#include "update/updater_plugin.hpp"

namespace {

// "<product> failed to start: <reason>", or the report as given when `prefixed` is false.
[[noreturn]] void fail_start(const std::string& report, bool prefixed = true) {
  ervo::stdio::write_stderr_line(prefixed ? ervo::config::build_settings().product_name + " failed to start: " + report
                                          : report);
  // Drain and flush come before the exit call, since nothing after it runs.
  ervo::trace::drain_stdout(ervo::trace::kExitDrainLimit);
  ervo::stdio::flush_standard_streams();
  ervo::os::exit_process_now(101);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ervo;
  // First of all: processMs counts from here.
  const Instant start = Instant::now();
  stdio::prepare_standard_streams();

  auto builder = framework::ApplicationBuilder::create();
  // fail_start never returns, so the builder can be dereferenced below without another test; the
  // configuration and the application rely on the same rule.
  if (!builder) fail_start(builder.error().message);
  const config::BuildSettings& settings = config::build_settings();
  commands::CommandTable command_table = commands::shell_commands(settings.site_origin);
  // Read from the table before the table is moved into the dispatcher; taken later, the list would
  // come from a moved-from object.
  std::vector<config::CommandAccess> command_access = commands::command_access(command_table);
  builder->plugin(std::make_shared<update::UpdaterPlugin>())
      .command_handler(commands::command_dispatcher(std::move(command_table)))
      .setup(shell::make_setup_hook(start));

  // Blocks until the worker is done. The icon loader is passed as a function, so the icon is
  // loaded on that thread and not here.
  auto configuration = shell::build_configuration_on_worker(
      config::ConfigurationInputs{settings, config::embedded_page_store(),
                                  [] { return framework::load_default_window_icon(); }, std::move(command_access)});
  // Printed without the product prefix, unlike the other two failures.
  if (!configuration) fail_start(configuration.error().message, false);

  auto app = framework::Application::build(std::move(*builder), std::move(*configuration), framework::create_platform(),
                                           framework::command_line_arguments(argc, argv));
  if (!app) fail_start(app.error().message);
  // run() is rvalue-qualified, hence the move. The setup hook runs inside this call, and the
  // process ends there, so main needs no return.
  std::move(*app).run();
}
