#include "backends/gtk/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <set>
#include <string_view>
#include <utility>

#include "backends/gtk/glib_ptr.hpp"
#include "backends/gtk/loaded_function.hpp"
#include "core/stdio_lines.hpp"
#include "core/text.hpp"
#include "framework/download_name.hpp"

namespace ervo::backends::gtk {
namespace {

constexpr char kViewDownloadsKey[] = "ervo-view-downloads";
constexpr char kCancelledKey[] = "ervo-download-cancelled";
constexpr char kReservedPathKey[] = "ervo-download-reserved-path";
constexpr char kFailedKey[] = "ervo-download-failed";
// The engine writes a download to "NAME.wkdownload" (replacing what is there, through a link too, keeping a backup
// "NAME.wkdownload~") and renames it to NAME when it is complete. Those names must be as free as NAME itself.
constexpr std::array<std::string_view, 3> kEngineSuffixes{"", ".wkdownload", ".wkdownload~"};
constexpr std::size_t kLongestEngineSuffix = 12;
// Enough for every navigation a user can start between two downloads; the oldest are forgotten first.
constexpr std::size_t kRememberedNavigations = 64;

// What one webview's downloads are judged by.
struct ViewDownloads {
  std::string window_label;
  std::shared_ptr<const framework::bridge::Bridge> bridge;
  // The latest navigation to each address, oldest first, and whether the user started it.
  std::deque<std::pair<std::string, bool>> navigations;

  void remember(std::string address, bool user_gesture) {
    std::erase_if(navigations, [&](const auto& entry) { return entry.first == address; });
    navigations.emplace_back(std::move(address), user_gesture);
    if (navigations.size() > kRememberedNavigations) navigations.pop_front();
  }

  // One gesture lets one download through: the navigation is forgotten once a download has used it.
  bool take_user_gesture(std::string_view address) {
    for (auto entry = navigations.begin(); entry != navigations.end(); ++entry) {
      if (entry->first != address) continue;
      const bool user_gesture = entry->second;
      navigations.erase(entry);
      return user_gesture;
    }
    return false;
  }
};

// The download folder's names handed to downloads that are still under way: the engine writes under another name
// until a download has finished, so the folder alone does not show them.
struct ContextDownloads {
  std::set<std::string, std::less<>> reserved_paths;
};

bool user_or_trusted_page_started(ViewDownloads& view, WebKitURIRequest* request) {
  const char* address = webkit_uri_request_get_uri(request);
  if (view.take_user_gesture(address != nullptr ? address : "")) return true;
  static auto* const header_value =
      loaded_function<decltype(soup_message_headers_get_one)>("soup_message_headers_get_one");
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referrer = headers != nullptr && header_value != nullptr ? header_value(headers, "Referer") : nullptr;
  return referrer != nullptr && view.bridge && view.bridge->trusts_page(view.window_label, referrer);
}

void cancel(WebKitDownload* download) {
  g_object_set_data(G_OBJECT(download), kCancelledKey, GINT_TO_POINTER(1));
  webkit_download_cancel(download);
}

const char* address_of(WebKitDownload* download) {
  const char* address = webkit_uri_request_get_uri(webkit_download_get_request(download));
  return address != nullptr ? address : "";
}

// A page chooses the names and the addresses: both are written as one line (text::one_line).
void report_unsaved(WebKitDownload* download, std::string_view why) {
  stdio::write_stderr_line("download not saved: " + text::one_line(address_of(download)) + ": " + text::one_line(why));
}

// Taken: a file, a directory or a link (dangling ones included) of that name or of one of the engine's partial
// files for it, or one of those names given to a download that is still under way.
bool is_taken(const ContextDownloads& downloads, const std::string& path) {
  for (const std::string_view suffix : kEngineSuffixes) {
    const std::string name = path + std::string(suffix);
    if (downloads.reserved_paths.contains(name) || g_file_test(name.c_str(), G_FILE_TEST_EXISTS) ||
        g_file_test(name.c_str(), G_FILE_TEST_IS_SYMLINK)) {
      return true;
    }
  }
  return false;
}

// The longest file name the folder's file system takes, in bytes.
std::size_t name_limit_of(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// A finished download is data, never a program: whatever mode its file got, it keeps no executable bit.
void drop_executable_bits(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0) {
    ::fchmod(fd, status.st_mode & 0666);
  }
  ::close(fd);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* downloads = static_cast<ContextDownloads*>(data);
  if (g_object_get_data(G_OBJECT(download), kCancelledKey) != nullptr) return TRUE;
  auto folder = download_folder();
  if (!folder) {
    cancel(download);
    report_unsaved(download, folder.error().message);
    return TRUE;
  }
  if (g_mkdir_with_parents(folder->c_str(), 0700) != 0) {
    const int error_number = errno;
    cancel(download);
    report_unsaved(download, "cannot create the download folder " + *folder + ": " + g_strerror(error_number));
    return TRUE;
  }
  const std::string wanted = framework::download_file_name(suggested_name != nullptr ? suggested_name : "");
  const framework::NameLimit limit{name_limit_of(*folder), framework::NameUnit::utf8_byte, kLongestEngineSuffix};
  const auto name = framework::unused_download_name(
      wanted, limit, [&](const std::string& candidate) { return is_taken(*downloads, *folder + "/" + candidate); });
  if (!name) {
    cancel(download);
    report_unsaved(download, "no free name for " + wanted + " in " + *folder);
    return TRUE;
  }
  const std::string path = *folder + "/" + *name;
  GErrorOut error;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) {
    cancel(download);
    report_unsaved(download, path + ": " + (error ? error.message() : "not a file name"));
    return TRUE;
  }
  for (const std::string_view suffix : kEngineSuffixes) downloads->reserved_paths.insert(path + std::string(suffix));
  g_object_set_data_full(G_OBJECT(download), kReservedPathKey, g_strdup(path.c_str()), g_free);
  // Should the name be taken after all by the time the engine creates the file, the download fails instead.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

// Emitted once for every download that began, also after a failure or a cancellation.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* downloads = static_cast<ContextDownloads*>(data);
  const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kReservedPathKey));
  if (path == nullptr) return;
  if (g_object_get_data(G_OBJECT(download), kFailedKey) == nullptr) drop_executable_bits(path);
  for (const std::string_view suffix : kEngineSuffixes) {
    downloads->reserved_paths.erase(std::string(path) + std::string(suffix));
  }
}

// Emitted before "finished" when a download stops early. The shell's own cancellations have said why already.
void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
  if (g_object_get_data(G_OBJECT(download), kCancelledKey) != nullptr) return;
  const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kReservedPathKey));
  report_unsaved(download, std::string(path != nullptr ? path : "") + ": " +
                               (error != nullptr && error->message != nullptr ? error->message : "failed"));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* view_downloads =
      view != nullptr ? static_cast<ViewDownloads*>(g_object_get_data(G_OBJECT(view), kViewDownloadsKey)) : nullptr;
  // The shell starts no downloads of its own: one that no watched view started is not let through either.
  WebKitURIRequest* request = webkit_download_get_request(download);
  if (view_downloads == nullptr || !user_or_trusted_page_started(*view_downloads, request)) {
    cancel(download);
    const char* address = webkit_uri_request_get_uri(request);
    stdio::write_stderr_line(std::string("download cancelled: ") + (address != nullptr ? address : "") +
                             " was started without a user gesture by a page that is not the site's");
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<ViewDownloads*>(data)->remember(address != nullptr ? address : "",
                                                webkit_navigation_action_is_user_gesture(action));
  }
  return FALSE;  // the engine decides as it would have
}

}  // namespace

Result<std::string> download_folder() {
  if (const char* configured = g_getenv("XDG_DOWNLOAD_DIR"); configured != nullptr && g_path_is_absolute(configured)) {
    return std::string(configured);
  }
  if (const char* user_dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); user_dir != nullptr && *user_dir) {
    return std::string(user_dir);
  }
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return fail("no home folder to keep downloads in");
  return std::string(home) + "/Downloads";
}

void guard_downloads(WebKitWebContext* context) {
  auto* downloads = new ContextDownloads;
  g_object_set_data_full(G_OBJECT(context), "ervo-context-downloads", downloads,
                         [](gpointer owned) { delete static_cast<ContextDownloads*>(owned); });
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), downloads);
}

void watch_download_gestures(WebKitWebView* view, std::string window_label,
                             std::shared_ptr<const framework::bridge::Bridge> bridge) {
  auto* downloads = new ViewDownloads{std::move(window_label), std::move(bridge), {}};
  g_object_set_data_full(G_OBJECT(view), kViewDownloadsKey, downloads,
                         [](gpointer owned) { delete static_cast<ViewDownloads*>(owned); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), downloads);
}

}  // namespace ervo::backends::gtk
