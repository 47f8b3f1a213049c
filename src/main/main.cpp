// The entry routine of ERVO Studio.
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "config/build_settings.hpp"
#include "config/embedded_resources.hpp"
#include "core/start_instant.hpp"
#include "core/stdio_lines.hpp"
#include "framework/application.hpp"
#include "framework/backend_entry.hpp"
#include "main/configuration_thread.hpp"
#include "main/setup_hook.hpp"
#include "os/threads.hpp"
#include "update/updater_plugin.hpp"

namespace {

[[noreturn]] void fail_start(const std::string& report) {
  ervo::stdio::write_stderr_line(report);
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
  if (!builder) fail_start("ERVO Studio failed to start: " + builder.error().message);
  builder->plugin(std::make_shared<update::UpdaterPlugin>())
      .command_handler(commands::command_dispatcher(config::build_settings().site_origin))
      .setup(shell::make_setup_hook(start));

  auto configuration = shell::build_configuration_on_worker(config::ConfigurationInputs{
      config::build_settings(), config::embedded_page_store(), [] { return framework::load_default_window_icon(); }});
  if (!configuration) fail_start(configuration.error().message);

  auto app = framework::Application::build(std::move(*builder), std::move(*configuration), framework::create_platform(),
                                           framework::command_line_arguments(argc, argv));
  if (!app) fail_start("ERVO Studio failed to start: " + app.error().message);
  std::move(*app).run();
}
