// One window's WebView2 webview: the controller on the native window, the page bridge, the local origin, page-load
// notices and the engine's prompts.
//
// Use (UI thread, in a COM single-threaded apartment, with an environment from engine.hpp):
//   View::create(environment, hwnd, std::move(setup), [](Result<std::unique_ptr<View>> view) { ... });
//   view->fit_to(client_rect);   // from WM_SIZE
// Dropping the View removes every handler and closes the controller.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WebView2.h"
#include "backends/win32/webview2/com_ptr.hpp"
#include "backends/win32/win32_platform.hpp"
#include "bridge/bridge.hpp"
#include "core/page_store.hpp"
#include "framework/recovery_budget.hpp"
#include "framework/window.hpp"
#include "os/error.hpp"

namespace ervo::backends::win32::webview2 {

// Which of its processes the engine reports ended; the engine's other process failures it mends itself.
enum class ProcessEnd {
  page,     // the top document's renderer process: the page is gone, the webview lives on
  browser,  // the browser process: the webview is closed for good
};

struct ViewSetup {
  std::string window_label;
  std::string url;         // absolute, already parsed and serialised
  std::string user_agent;  // empty: the engine's own
  framework::PageLoadHook on_page_load;
  std::shared_ptr<framework::bridge::Bridge> bridge;
  const PageStore* page_store = nullptr;  // served on the local origin; lives as long as the view
  // Told when an engine process ended, with the engine's reason; may drop the view only after returning.
  std::function<void(ProcessEnd end, std::string reason)> on_process_end;
  // How soon a recovering view is brought back once its engine keeps ending.
  framework::RecoveryBackoff recovery_backoff;
};

// Removes an event handler when it goes.
class EventRegistration {
 public:
  explicit EventRegistration(std::function<void()> remove) : remove_(std::move(remove)) {}
  EventRegistration(EventRegistration&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
  EventRegistration& operator=(EventRegistration&&) = delete;
  ~EventRegistration() {
    if (remove_) remove_();
  }

 private:
  std::function<void()> remove_;
};

class View final : public WindowContent {
 public:
  using CreatedCallback = std::function<void(Result<std::unique_ptr<View>>)>;

  // Creates the controller on `window`, sets the view up (settings, local origin, handlers, the bridge script) and,
  // once the script is registered, starts the navigation to `setup.url`. `done` runs exactly once with the view or
  // the error, possibly before this returns. UI thread.
  static void create(ICoreWebView2Environment* environment, HWND window, ViewSetup setup, CreatedCallback done);

  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() override;

  // Gives the webview the window's whole client area. UI thread.
  void fit_to(const RECT& client_area) override;
  // Keyboard focus into the page (the window got it). UI thread.
  void focus() override;
  // The window moved: the engine places its pop-ups and accessibility rectangles by it. UI thread.
  void window_moved() override;
  // Minimised or shown again: a hidden webview stops rendering. UI thread.
  void set_visible(bool visible) override;

  // Loads the page it shows again (after its page process ended). UI thread.
  void reload();

 private:
  struct ReplyChannel;
  struct FrameRecord;

  View(ComPtr<ICoreWebView2Environment> environment, ViewSetup setup);
  Status prepare(ICoreWebView2Controller* controller, HWND window);
  void navigate_after_script(CreatedCallback done, std::unique_ptr<View> self);

  HRESULT on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT on_content_loading(ICoreWebView2ContentLoadingEventArgs* args);
  HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args, ICoreWebView2Frame* frame);
  HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_frame_created(ICoreWebView2FrameCreatedEventArgs* args);
  HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  HRESULT on_download_starting(ICoreWebView2DownloadStartingEventArgs* args);
  void notify_page_load(framework::PageLoadKind kind);

  ComPtr<ICoreWebView2Environment> environment_;
  ViewSetup setup_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  // Counts the top-level documents: a reply is posted only to the document that made the call.
  std::uint64_t document_generation_ = 0;
  std::optional<UINT64> last_completed_navigation_;
  bool visible_ = true;
  std::shared_ptr<ReplyChannel> replies_;
  std::map<ICoreWebView2Frame*, std::unique_ptr<FrameRecord>> frames_;
  // The paths given to downloads still under way (the engine writes elsewhere until one is complete), and what
  // tells us when each is over.
  std::set<std::wstring> reserved_downloads_;
  std::map<ICoreWebView2DownloadOperation*, std::unique_ptr<EventRegistration>> download_watches_;
  std::vector<EventRegistration> registrations_;  // last member: removed first
};

}  // namespace ervo::backends::win32::webview2
