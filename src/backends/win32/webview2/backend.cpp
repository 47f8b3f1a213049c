#include "backends/win32/webview2/backend.hpp"

#include <memory>
#include <optional>

#include "backends/win32/webview2/com_apartment.hpp"
#include "backends/win32/webview2/view.hpp"
#include "backends/win32/webview2/webview_host.hpp"

namespace ervo::backends::win32::webview2 {
namespace {

// What every window's content shares. Members go in reverse order: the engine before the loader DLL that made it,
// both before the apartment.
struct SharedEngine {
  CreateEnvironmentFunction create_environment = nullptr;
  std::optional<ComApartment> apartment;
  std::optional<EngineLoader> loader;
  std::optional<Engine> engine;

  Status start(const std::filesystem::path& profile_folder) {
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
    auto started = Engine::start(create, profile_folder.wstring());
    if (!started) return std::unexpected(started.error());
    engine.emplace(std::move(*started));
    return {};
  }
};

}  // namespace

ContentFactory webview2_content(CreateEnvironmentFunction create_environment) {
  auto shared = std::make_shared<SharedEngine>();
  shared->create_environment = create_environment;
  return [shared](const ContentRequest& request) -> Result<std::unique_ptr<WindowContent>> {
    if (request.options == nullptr || request.setup == nullptr) return fail("WebView2: an incomplete window request");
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
    auto created = shared->engine->create_view(request.window, std::move(view));
    if (!created) return std::unexpected(created.error());
    return std::unique_ptr<WindowContent>(std::move(*created));
  };
}

}  // namespace ervo::backends::win32::webview2
