/*
 * Opens the main window once the event loop is ready. The update task is started first and shares
 * a start signal with the window's page-load hook, which gives it when a load finishes. The start
 * address comes from the environment or the build settings and is parsed before the window is
 * built.
 */
#include "main/setup_hook.hpp"

#include <cstdlib>
#include <memory>

#include "commands/bench_trace.hpp"
#include "config/build_settings.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"
#include "update/start_signal.hpp"
#include "update/update_task.hpp"

namespace ervo::shell {
namespace {

Status run_setup(framework::Application& app, Instant start) {
  // The task starts first; its helper waits for the first page load.
  auto first_page = std::make_shared<update::StartSignal>();
  update::start_update_task(app.handle(), first_page);

  const std::string default_url = app.configuration().build_settings().site_origin + "/studio";
  const std::string url_text = choose_start_url(std::getenv("ERVO_STUDIO_URL"), default_url);
  commands::write_launch_line(url_text);

  auto url = url::parse(url_text);
  // Returned from the setup hook, this error ends the process with status 101 and no window opens.
  if (!url) return std::unexpected(url.error());

  framework::WindowOptions options;
  options.label = "main";
  options.url = url->href();
  options.title = app.configuration().build_settings().product_name;
  options.inner_size = {1440, 900};
  options.minimum_inner_size = framework::LogicalSize{1024, 640};
  options.user_agent = config::kUserAgent;
  if (app.configuration().build_settings().test_hooks) {
    // Only the tests' own builds: short waits keep a crash-loop test brief.
    const char* backoff = std::getenv("ERVO_TEST_RECOVERY_BACKOFF_MS");
    // An unset variable becomes an empty text, which has no comma, so the default waits stay.
    // "50,200" gives waits of 50, 100, then 200 ms once the immediate recoveries are spent.
    if (auto parsed = framework::parse_recovery_backoff(backoff != nullptr ? backoff : "")) {
      options.recovery_backoff = *parsed;
    }
  }
  // Captured by value, because loads finish after run_setup has returned. A failed load also
  // counts as finished.
  options.on_page_load = [start, first_page](const framework::PageLoadEvent& event) {
    if (event.kind != framework::PageLoadKind::finished) return;
    commands::write_page_load_line(start);
    first_page->give();
  };
  return app.create_window(std::move(options));
}

}  // namespace

std::string choose_start_url(const char* environment_value, const std::string& default_url) {
  if (environment_value == nullptr || !text::is_valid_utf8(environment_value)) return default_url;
  return environment_value;
}

framework::SetupHook make_setup_hook(Instant start) {
  return [start](framework::Application& app) { return run_setup(app, start); };
}

}  // namespace ervo::shell
