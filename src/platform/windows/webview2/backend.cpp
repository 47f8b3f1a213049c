/*
 * Brings WebView2 up in stages. initialize enters the COM apartment, and the first create_view
 * then starts the engine: profile folder, loader unless an entry was passed in, engine. Later
 * views reuse that engine. A failed start leaves engine_ empty, so the next create_view tries
 * again.
 */
#include "platform/windows/webview2/backend.hpp"

#include "platform/app_folders.hpp"
#include "platform/windows/webview2/wide_text.hpp"

namespace ervo::platform::windows::webview2 {

Result<std::wstring> ensure_profile_folder(const std::string& application_id) {
  auto path = platform::app_data_folder(application_id);
  if (!path) return std::unexpected(path.error());
  std::wstring folder = path->wstring();
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    // Read at once, because the GetFileAttributesW call below can overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    const bool is_folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A plain file of the same name also yields ERROR_ALREADY_EXISTS, so the attributes decide
    // whether what exists can be used. CreateDirectoryW makes only the last path component; a
    // missing parent ends here as an error.
    if (error != ERROR_ALREADY_EXISTS || !is_folder) {
      return fail("failed to create the browser profile folder " + to_utf8(folder) + " (error " +
                  std::to_string(error) + ")");
    }
  }
  return folder;
}

WebView2Backend::WebView2Backend(framework::PlatformSetup setup, CreateEnvironmentFunction create_environment)
    : setup_(std::move(setup)), create_environment_(create_environment) {}

Status WebView2Backend::initialize() {
  auto apartment = ComApartment::enter_single_threaded();
  if (!apartment) return std::unexpected(apartment.error());
  apartment_.emplace(std::move(*apartment));
  return {};
}

Status WebView2Backend::start_engine() {
  auto folder = ensure_profile_folder(setup_.application_id);
  if (!folder) return std::unexpected(folder.error());
  CreateEnvironmentFunction create = create_environment_;
  if (create == nullptr) {
    auto loader = EngineLoader::load();
    if (!loader) return std::unexpected(loader.error());
    // Stored before its entry is taken, so that create comes from the object that stays alive with
    // the backend and not from the local one.
    loader_.emplace(std::move(*loader));
    create = loader_->create_environment();
  }
  auto engine = Engine::start(create, *folder);
  if (!engine) return std::unexpected(engine.error());
  engine_.emplace(std::move(*engine));
  return {};
}

Result<std::unique_ptr<View>> WebView2Backend::create_view(HWND window, const framework::WindowOptions& options) {
  // apartment_ is filled only by a successful initialize, so this also catches a failed one.
  if (!apartment_) return fail("WebView2: the platform was not initialized on this thread");
  if (!engine_) {
    if (auto started = start_engine(); !started) return std::unexpected(started.error());
  }
  ViewSetup view;
  view.window_label = options.label;
  view.url = options.url;
  view.user_agent = options.user_agent;
  view.on_page_load = options.on_page_load;
  view.bridge = setup_.bridge;
  view.page_store = setup_.page_store;
  return engine_->create_view(window, std::move(view));
}

}  // namespace ervo::platform::windows::webview2
