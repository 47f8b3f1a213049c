// Round trips per second of page calls: the shell's page bridge (bridge script, web-process extension, user message,
// invoke-key check, permission layer, dispatcher, the real `bench_report` writing its line to standard output)
// against a bare WebKitGTK script message handler with reply doing the same work (write the line, answer null).
//
//   ervo_bridge_round_trip [CALLS] [ROUNDS] > /dev/null      figures go to standard error
//
// Both run in one web context, alternately, ROUNDS times each; the page awaits every call before the next. Needs a
// display (run.sh starts Xvfb).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backends/gtk/bridge/page_bridge.hpp"
#include "backends/gtk/glib_ptr.hpp"
#include "bridge/bridge.hpp"
#include "commands/dispatcher.hpp"
#include "config/permissions.hpp"
#include "core/stdio_lines.hpp"

namespace {

using ervo::backends::gtk::GObjectPtr;

constexpr char kSiteOrigin[] = "https://studio.example";
constexpr char kKey[] = "benchbenchbenchbench";

struct Run {
  GMainLoop* loop = nullptr;
  double elapsed_ms = -1;
};

// The page: a warm-up, then CALLS awaited calls, then the elapsed milliseconds to the "result" handler.
std::string page_html(bool through_bridge, int calls) {
  const std::string call = through_bridge ? "window.__ERVO__.invoke('bench_report', {data: 'round trip ' + i})"
                                          : "window.webkit.messageHandlers.bare.postMessage({cmd: 'bench_report', "
                                            "args: {data: 'round trip ' + i}})";
  return "<!doctype html><script>(async () => {"
         "const calls = " +
         std::to_string(calls) +
         ";"
         "for (let i = 0; i < 200; i++) await " +
         call +
         ";"
         "const start = performance.now();"
         "for (let i = 0; i < calls; i++) await " +
         call +
         ";"
         "window.webkit.messageHandlers.result.postMessage(performance.now() - start);"
         "})();</script>";
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->elapsed_ms = jsc_value_to_double(webkit_javascript_result_get_js_value(result));
  g_main_loop_quit(run->loop);
}

// The bare handler: the same work as `bench_report` (read the argument, write the line), then answer null.
gboolean on_bare_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto args = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "args"));
  auto data = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(args.get(), "data"));
  ervo::backends::gtk::GCharPtr text(jsc_value_to_string(data.get()));
  std::string line = "[bench] ";
  line.append(text.get());
  ervo::stdio::write_stdout_line(line);
  auto null_value = GObjectPtr<JSCValue>::adopt(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, null_value.get());
  return TRUE;
}

double run_once(WebKitWebContext* context, const std::shared_ptr<ervo::framework::bridge::Bridge>& bridge,
                bool through_bridge, int calls) {
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::result", G_CALLBACK(on_result), &run);
  webkit_user_content_manager_register_script_message_handler(manager, "result");
  if (!through_bridge) {
    g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_call), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  if (through_bridge) ervo::backends::gtk::attach_page_bridge(view, manager, "main", bridge);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // Loaded with the site's address as its own, so the permission layer admits the calls as from a site page.
  const std::string html = page_html(through_bridge, calls);
  webkit_web_view_load_html(view, html.c_str(), "https://studio.example/bench");
  g_main_loop_run(run.loop);
  gtk_widget_destroy(window);
  g_object_unref(manager);
  g_main_loop_unref(run.loop);
  return run.elapsed_ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  gtk_init(&argc, &argv);

  ervo::commands::CommandTable commands = ervo::commands::shell_commands(kSiteOrigin);
  const auto access = ervo::commands::command_access(commands);
  auto grants = ervo::config::resolve_capabilities(ervo::config::shell_permission_registry(access),
                                                   ervo::config::shell_capabilities(kSiteOrigin, access));
  if (!grants) {
    std::fprintf(stderr, "grants: %s\n", grants.error().message.c_str());
    return 1;
  }
  ervo::framework::bridge::BridgeSetup setup;
  setup.invoke_key = kKey;
  setup.grants = std::make_shared<const ervo::framework::bridge::PermissionGrants>(std::move(*grants));
  setup.local_origins = {{"ervo", "localhost"}};
  // The shell's commands; bench_report, the one measured, looks at no application (there is none here).
  setup.command_handler = [dispatch = ervo::commands::command_dispatcher(std::move(commands)),
                           no_app = ervo::framework::AppHandle(nullptr)](ervo::framework::PageCall call) {
    return dispatch(std::move(call), no_app);
  };
  auto bridge = std::make_shared<ervo::framework::bridge::Bridge>(std::move(setup));

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (auto prepared = ervo::backends::gtk::prepare_web_context(context, {kKey, ""}); !prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().message.c_str());
    return 1;
  }

  std::vector<double> bridge_rates, bare_rates;
  for (int round = 0; round < rounds; ++round) {
    for (const bool through_bridge : {true, false}) {
      const double ms = run_once(context, bridge, through_bridge, calls);
      const double rate = ms > 0 ? calls * 1000.0 / ms : 0;
      (through_bridge ? bridge_rates : bare_rates).push_back(rate);
      std::fprintf(stderr, "round %d %-6s %8.0f calls/s (%d calls in %.0f ms)\n", round + 1,
                   through_bridge ? "bridge" : "bare", rate, calls, ms);
    }
  }
  const double bridge_median = median(bridge_rates);
  const double bare_median = median(bare_rates);
  std::fprintf(stderr, "median bridge %.0f calls/s, bare %.0f calls/s, ratio %.3f (goal >= 0.95)\n", bridge_median,
               bare_median, bare_median > 0 ? bridge_median / bare_median : 0.0);
  g_object_unref(context);
  return 0;
}
