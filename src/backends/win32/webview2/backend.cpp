/*
 * Produces the factory that fills windows with web content, and holds what those windows share:
 * the COM apartment, the loader and one engine. The first request starts them in that order, since
 * each step relies on the one before; later requests go straight to creating a view. A view that
 * needs a new environment calls back into the shared state, which swaps the engine for all later
 * views. The factory owns that state, while the callbacks only refer to it weakly.
 */
#include "backends/win32/webview2/backend.hpp"

#include <memory>
#include <optional>

#include "backends/win32/webview2/com_apartment.hpp"
#include "backends/win32/webview2/view.hpp"
#include "backends/win32/webview2/webview_host.hpp"
#include "core/stdio_lines.hpp"

namespace ervo::backends::win32::webview2 {
namespace {

// What every window's content shares. Members go in reverse order: the engine before the loader DLL that made it,
// both before the apartment.
struct SharedEngine {
  CreateEnvironmentFunction create_environment = nullptr;
  std::filesystem::path profile_folder;
  std::optional<ComApartment> apartment;
  // Stays empty when `create_environment` was supplied, since `start` then never loads the DLL.
  std::optional<EngineLoader> loader;
  std::optional<Engine> engine;

  // Can be called again after a failure: whatever was already entered or loaded is kept, so if
  // only the engine failed, the next window's attempt repeats just that step.
  Status start(const std::filesystem::path& profile_folder_path) {
    if (!apartment) {
      auto entered = ComApartment::enter_single_threaded();
      if (!entered) return std::unexpected(entered.error());
      apartment.emplace(std::move(*entered));
    }
    CreateEnvironmentFunction create = create_environment;
    if (create == nullptr) {
      if (!loader) {
        auto loaded = EngineLoader::load();
        if (!loaded) return std::unexpected(loaded.error());
        loader.emplace(std::move(*loaded));
      }
      create = loader->create_environment();
    }
    // Stored for `remake`, which has no window request to take a folder from. Once an engine
    // exists `start` is not called again, so the folders in later requests are not used.
    profile_folder = profile_folder_path;
    auto started = Engine::start(create, profile_folder_path.wstring());
    if (!started) return std::unexpected(started.error());
    engine.emplace(std::move(*started));
    return {};
  }

  // After the browser process ended: a new environment in the same profile, for every window from then on.
  static void remake(const std::shared_ptr<SharedEngine>& shared, EnvironmentCallback done) {
    // Same precedence as in `start`: the supplied function first, then the loader's. With neither,
    // `done` receives the failure before this call returns.
    const CreateEnvironmentFunction create = shared->create_environment != nullptr ? shared->create_environment
                                             : shared->loader ? shared->loader->create_environment()
                                                              : nullptr;
    if (create == nullptr) return done(fail("WebView2: the engine cannot be started again"));
    webview2::create_environment(create, shared->profile_folder.wstring(),
                                 [weak = std::weak_ptr<SharedEngine>(shared),
                                  done = std::move(done)](Result<ComPtr<ICoreWebView2Environment>> environment) {
                                   // The answer may arrive after the factory has gone; then no
                                   // engine is stored, but `done` still gets the result. On
                                   // failure the old engine stays in place. Adopting must come
                                   // before the move below, which empties `environment`.
                                   if (const auto live = weak.lock(); live && environment) {
                                     live->engine.emplace(Engine::adopt(*environment));
                                   }
                                   done(std::move(environment));
                                 });
  }
};

}  // namespace

ContentFactory webview2_content(CreateEnvironmentFunction create_environment) {
  auto shared = std::make_shared<SharedEngine>();
  shared->create_environment = create_environment;
  return [shared](const ContentRequest& request) -> Result<std::unique_ptr<WindowContent>> {
    if (request.options == nullptr || request.setup == nullptr) return fail("WebView2: an incomplete window request");
    // A failed start leaves `engine` empty, so the next window request tries again.
    if (!shared->engine) {
      if (auto started = shared->start(request.profile_folder); !started) return std::unexpected(started.error());
    }
    ViewSetup view;
    view.window_label = request.options->label;
    view.url = request.options->url;
    view.user_agent = request.options->user_agent;
    view.on_page_load = request.options->on_page_load;
    view.bridge = request.setup->bridge;
    view.page_store = request.setup->page_store;
    view.recovery_backoff = request.options->recovery_backoff;
    // The view's callback must hold the shared state weakly: a strong pointer would let a view
    // keep the engine and the apartment alive after the factory is destroyed.
    auto created = shared->engine->create_recovering_view(
        request.window, std::move(view),
        [weak = std::weak_ptr<SharedEngine>(shared)](EnvironmentCallback done) {
          if (const auto live = weak.lock()) return SharedEngine::remake(live, std::move(done));
          done(fail("WebView2: the engine is gone"));
        },
        [](std::string_view line) { stdio::write_stderr_line(line); });
    if (!created) return std::unexpected(created.error());
    return std::unique_ptr<WindowContent>(std::move(*created));
  };
}

}  // namespace ervo::backends::win32::webview2
