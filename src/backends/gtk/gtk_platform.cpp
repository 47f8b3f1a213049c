#include "backends/gtk/gtk_platform.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backends/gtk/bridge/page_bridge.hpp"
#include "backends/gtk/downloads.hpp"
#include "backends/gtk/glib_ptr.hpp"
#include "backends/gtk/loaded_function.hpp"
#include "core/stdio_lines.hpp"
#include "core/text.hpp"
#include "framework/developer_tools.hpp"
#include "framework/local_origin.hpp"
#include "framework/recovery_budget.hpp"
#include "os/app_folders.hpp"
#include "os/files.hpp"

namespace ervo::backends::gtk {
namespace {

// Errors after which the engine shows nothing of its own (the navigation was replaced or handed elsewhere).
bool is_silent_load_error(const GError* error) {
  // Domain and code are compared together, so an equal code number from another domain does not
  // match. A null error matches none of the three and therefore counts as one to show.
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// The profile folder the OS layer names (the one the updater's folders also follow), made user-only when missing.
Result<std::string> ensure_profile_folder(const Result<std::filesystem::path>& folder) {
  if (!folder) return fail("cannot place the browser profile: " + folder.error().message);
  if (auto made = os::create_private_directories(*folder); !made) {
    return fail("failed to create the browser profile folder " + folder->string() + ": " + made.error().message);
  }
  return folder->string();
}

// A label over the whole view, on the shell's dark background, hidden until a navigation fails.
GtkWidget* make_failure_notice() {
  GtkWidget* notice = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  gtk_widget_set_halign(notice, GTK_ALIGN_FILL);
  gtk_widget_set_valign(notice, GTK_ALIGN_FILL);
  const auto style = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(style.get(), "label { background-color: #07070b; color: #eeeeee; font-size: 16px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(notice), GTK_STYLE_PROVIDER(style.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_set_no_show_all(notice, TRUE);
  return notice;
}

class GtkPlatform;

// One window and its webview. Owned by the platform from creation until GTK destroys the window.
struct WindowRecord {
  GtkPlatform* platform = nullptr;
  std::string label;
  framework::PageLoadHook on_page_load;
  GtkWidget* window = nullptr;  // owned by GTK as a toplevel
  GObjectPtr<WebKitWebView> view;
  // Shown over the view while the latest navigation has failed: the engine's message. Owned by the window.
  GtkWidget* failure_notice = nullptr;
  framework::RecoveryBudget recoveries;
  guint pending_reload = 0;  // the timer of a recovery that waits, or 0
};

class GtkPlatform final : public framework::Platform {
 public:
  Status initialize(const framework::PlatformSetup& setup) override;
  Status create_window(framework::WindowOptions options) override;
  int run(std::move_only_function<void()> on_ready) override;

 private:
  Result<WebKitWebContext*> web_context();
  void window_destroyed(WindowRecord* record);

  static void on_local_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer record);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer record);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer record);
  static gboolean on_reload_due(gpointer record);
  static void on_window_destroy(GtkWidget* window, gpointer record);
  static gboolean on_ready_idle(gpointer self);

  framework::PlatformSetup setup_;
  std::thread::id ui_thread_;
  // Declared before windows_, so that on destruction the records release their views before the
  // platform releases its context.
  GObjectPtr<WebKitWebContext> context_;
  // Held through unique_ptr because signal handlers keep raw record pointers: growing or erasing
  // from the vector moves the owners but leaves the records where they are.
  std::vector<std::unique_ptr<WindowRecord>> windows_;
  std::move_only_function<void()> on_ready_;
  int exit_status_ = 0;
};

Status GtkPlatform::initialize(const framework::PlatformSetup& setup) {
  ui_thread_ = std::this_thread::get_id();
  setup_ = setup;
  // gtk_init_check reports a missing display to the caller, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize GTK: cannot open the display");

  // Two levels are tested, as the icon can be absent at either one. A missing icon or an
  // unavailable pixbuf function is no error, and the start simply goes on without a default icon.
  if (setup_.default_window_icon && *setup_.default_window_icon) {
    const RgbaImage& icon = **setup_.default_window_icon;
    static auto* const new_pixbuf = loaded_function<decltype(gdk_pixbuf_new_from_bytes)>("gdk_pixbuf_new_from_bytes");
    const GBytesPtr bytes(g_bytes_new(icon.pixels.data(), icon.pixels.size()));
    // The pixels are read as RGBA with 8 bits per channel and no padding between rows, so a 32
    // pixel wide icon has a row stride of 32 * 4 = 128 bytes.
    const auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        new_pixbuf != nullptr ? new_pixbuf(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                           static_cast<int>(icon.height), static_cast<int>(icon.width * 4))
                              : nullptr);
    if (pixbuf) gtk_window_set_default_icon(pixbuf.get());
  }
  return {};
}

// The one browser context of the process, made with the first window: persistent profile, local origin, page bridge.
Result<WebKitWebContext*> GtkPlatform::web_context() {
  if (context_) return context_.get();

  auto data_folder = ensure_profile_folder(os::app_data_folder(setup_.application_id));
  if (!data_folder) return std::unexpected(data_folder.error());
  auto cache_folder = ensure_profile_folder(os::app_cache_folder(setup_.application_id));
  if (!cache_folder) return std::unexpected(cache_folder.error());

  const auto data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_folder->c_str(), "base-cache-directory", cache_folder->c_str(), nullptr));
  // Without persistent storage the engine keeps cookies in memory only and they would not survive a restart.
  const std::string cookie_file = *data_folder + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
                                               cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  auto context =
      GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  webkit_web_context_register_uri_scheme(context.get(), framework::kLocalScheme, &GtkPlatform::on_local_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, framework::kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, framework::kLocalScheme);

  if (auto status = prepare_web_context(context.get(), PageBridgeSetup{setup_.invoke_key, ""}); !status) {
    return std::unexpected(status.error());
  }
  guard_downloads(context.get());
  context_ = std::move(context);
  return context_.get();
}

Status GtkPlatform::create_window(framework::WindowOptions options) {
  if (std::this_thread::get_id() != ui_thread_) return fail("windows can only be built on the UI thread");
  auto context = web_context();
  if (!context) return std::unexpected(context.error());

  const auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const auto policies = GObjectPtr<WebKitWebsitePolicies>::adopt(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  const auto settings = GObjectPtr<WebKitSettings>::adopt(
      webkit_settings_new_with_settings("media-playback-requires-user-gesture", FALSE, nullptr));
  if (!options.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), options.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(settings.get(), framework::kDeveloperToolsEnabled);

  auto record = std::make_unique<WindowRecord>();
  record->platform = this;
  record->label = options.label;
  record->on_page_load = std::move(options.on_page_load);
  record->recoveries = framework::RecoveryBudget(options.recovery_backoff);
  record->view = GObjectPtr<WebKitWebView>::retain(
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager", content.get(),
                                   "website-policies", policies.get(), "settings", settings.get(), nullptr)));
  WebKitWebView* view = record->view.get();
  attach_page_bridge(view, content.get(), options.label, setup_.bridge);
  watch_download_gestures(view, options.label, setup_.bridge);

  record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(record->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.inner_size.width, options.inner_size.height);
  if (options.minimum_inner_size) {
    GdkGeometry hints{};
    hints.min_width = options.minimum_inner_size->width;
    hints.min_height = options.minimum_inner_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  record->failure_notice = make_failure_notice();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), record->failure_notice);
  gtk_container_add(GTK_CONTAINER(window), overlay);

  WindowRecord* raw = record.get();
  windows_.push_back(std::move(record));
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkPlatform::on_load_changed), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(&GtkPlatform::on_load_failed), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkPlatform::on_web_process_terminated), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkPlatform::on_window_destroy), raw);

  gtk_widget_show_all(GTK_WIDGET(window));
  webkit_web_view_load_uri(view, options.url.c_str());
  return {};
}

int GtkPlatform::run(std::move_only_function<void()> on_ready) {
  on_ready_ = std::move(on_ready);
  // High priority puts the callback ahead of ordinary events, and as an idle source it runs only
  // once gtk_main() is turning. Windows made by on_ready therefore always meet a running loop.
  g_idle_add_full(G_PRIORITY_HIGH, &GtkPlatform::on_ready_idle, this, nullptr);
  gtk_main();
  return exit_status_;
}

gboolean GtkPlatform::on_ready_idle(gpointer self) {
  auto* platform = static_cast<GtkPlatform*>(self);
  // Moved out first, so the callable and what it captured are released when this function returns.
  // An empty one is skipped.
  auto ready = std::move(platform->on_ready_);
  if (ready) ready();
  return G_SOURCE_REMOVE;
}

void GtkPlatform::window_destroyed(WindowRecord* record) {
  if (record->pending_reload != 0) g_source_remove(record->pending_reload);
  g_signal_handlers_disconnect_by_data(record->view.get(), record);
  std::erase_if(windows_, [record](const auto& owned) { return owned.get() == record; });
  if (windows_.empty()) {
    exit_status_ = 0;
    gtk_main_quit();
  }
}

void GtkPlatform::on_window_destroy(GtkWidget*, gpointer record) {
  auto* window = static_cast<WindowRecord*>(record);
  window->platform->window_destroyed(window);
}

void GtkPlatform::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_STARTED) gtk_widget_hide(record->failure_notice);
  if (!record->on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  record->on_page_load(framework::PageLoadEvent{
      record->label, uri ? uri : "",
      event == WEBKIT_LOAD_FINISHED ? framework::PageLoadKind::finished : framework::PageLoadKind::started});
}

// The engine reports a failed navigation with load-failed and then finishes it (load-changed FINISHED), which gives
// its page-load notice. Left alone, the engine would then load an error page of its own as a second navigation. Any
// page loaded in its place would be such a navigation, started from here a moment after the failure: one that the
// page itself started meanwhile (the document before the failure lives on until then) would be cancelled by it and
// never reach its server. So nothing is loaded: the engine's message is shown over the view until the next
// navigation starts, and whatever the page does next goes ahead.
gboolean GtkPlatform::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  if (is_silent_load_error(error)) return FALSE;
  // GTK takes only valid UTF-8, and the message may carry bytes of the address.
  const std::string message = text::utf8_lossy(error != nullptr && error->message != nullptr ? error->message : "");
  gtk_label_set_text(GTK_LABEL(record->failure_notice), message.c_str());
  gtk_widget_show(record->failure_notice);
  return TRUE;
}

// The page's web process ended (a crash, the memory limit, or killed from outside): the view would stay empty.
// Reloading starts a new web process, which loads the page bridge again; once the budget is spent, the reload waits
// as the budget says, and the view shows what the engine left until then.
void GtkPlatform::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  // Ended on purpose through the API: nothing of ours does that, and whoever did wants it to stay ended.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "crashed";
  const auto delay = record->recoveries.delay_for_end(framework::RecoveryBudget::Clock::now());
  stdio::write_stderr_line(framework::recovery_line(framework::EngineEnd::page_process, why, delay));
  if (record->pending_reload != 0) g_source_remove(record->pending_reload);
  record->pending_reload = 0;
  if (delay <= framework::RecoveryBudget::Clock::duration::zero()) {
    webkit_web_view_reload(view);
    return;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  record->pending_reload = g_timeout_add(static_cast<guint>(ms), &GtkPlatform::on_reload_due, record);
}

// The window's record outlives the timer: window_destroyed() removes a pending one.
gboolean GtkPlatform::on_reload_due(gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->pending_reload = 0;
  webkit_web_view_reload(record->view.get());
  return G_SOURCE_REMOVE;
}

void GtkPlatform::on_local_request(WebKitURISchemeRequest* request, gpointer self) {
  static auto* const new_memory_stream =
      loaded_function<decltype(g_memory_input_stream_new_from_bytes)>("g_memory_input_stream_new_from_bytes");
  const auto* platform = static_cast<GtkPlatform*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing page store, an unavailable stream function and a path without an answer all end as
  // the same "no such page" error. A null path is looked up as an empty one.
  auto response = platform->setup_.page_store && new_memory_stream != nullptr
                      ? framework::answer_local_request(*platform->setup_.page_store, path ? path : "")
                      : std::nullopt;
  if (!response) {
    // G_IO_ERROR's quark, made the way GIO makes it, without a call into GIO.
    const GErrorPtr error(
        g_error_new_literal(g_quark_from_static_string("g-io-error-quark"), G_IO_ERROR_NOT_FOUND, "no such page"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // g_bytes_new copies the body, so the stream stays readable after the response is destroyed at
  // the end of this function, even if the engine reads it later.
  const GBytesPtr body(g_bytes_new(response->body.data(), response->body.size()));
  const auto stream = GObjectPtr<GInputStream>::adopt(new_memory_stream(body.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(response->body.size()),
                                   response->content_type.c_str());
}

}  // namespace

// Only constructs the object; GTK is not touched until initialize().
std::unique_ptr<framework::Platform> create_gtk_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace ervo::backends::gtk
