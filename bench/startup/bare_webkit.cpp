// The baseline for the startup benchmark: a bare WebKitGTK program with the shell's window settings (title, size,
// minimum size, user agent, autoplay, persistent profile with cookie storage), loading the page named by
// ERVO_STUDIO_URL, and writing the same page_load line as the shell, timed from the start of main().
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Times one page load in a plain WebKitGTK window. main() stamps g_start before any other work,
// builds the profile, view and window, and then hands control to the GTK main loop. From there
// on_load_changed reads g_start to print the elapsed time, and closing the window ends the loop
// and the process.
timespec g_start;

void write_page_load_line() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond difference may be negative and the sum still comes out right: from 5 s
  // 900000000 ns to 7 s 100000000 ns gives 2000000000 - 800000000 = 1200000000 ns, printed as 1200
  // ms.
  const std::int64_t elapsed_ns =
      (now.tv_sec - g_start.tv_sec) * std::int64_t{1000000000} + (now.tv_nsec - g_start.tv_nsec);
  const std::int64_t ms = elapsed_ns / 1000000;
  std::printf("[bench] {\"phase\":\"page_load\",\"processMs\":%lld}\n", static_cast<long long>(ms));
  // Stdout to a pipe is block-buffered, so without this flush a reader would not see the line
  // while the window stays open.
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Runs for each finished load, so a later navigation prints another line, still counted from
  // g_start.
  if (event == WEBKIT_LOAD_FINISHED) write_page_load_line();
}

std::string folder(const char* base) {
  std::string path = std::string(base) + "/com.halvette.studio.bare";
  g_mkdir_with_parents(path.c_str(), 0700);
  return path;
}

}  // namespace

int main() {
  clock_gettime(CLOCK_MONOTONIC, &g_start);
  const char* url = std::getenv("ERVO_STUDIO_URL");
  // An unset address or an unavailable display ends the run with 101 before any profile folder is
  // created.
  if (url == nullptr || !gtk_init_check(nullptr, nullptr)) return 101;

  const std::string data = folder(g_get_user_data_dir());
  const std::string cache = folder(g_get_user_cache_dir());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (data + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitSettings* settings = webkit_settings_new_with_settings("media-playback-requires-user-gesture", FALSE, nullptr);
  webkit_settings_set_user_agent(settings,
                                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                 "Chrome/130.0.0.0 Safari/537.36 ErvoStudio/0.1.1");
  // The context, content manager and policies are construct-only properties, so they must be
  // passed here.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "website-policies", policies, "settings", settings, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "ERVO Studio");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GdkGeometry hints{};
  hints.min_width = 1024;
  hints.min_height = 640;
  // Only the minimum size is flagged, so GTK ignores the zeroed remaining fields.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_main();
  // _exit skips exit handlers and stdio's own flush, so buffered output must be written first.
  std::fflush(stdout);
  _exit(0);
}
