// A window's WebView2 webview that outlives its engine. When the page's renderer process ends, the page is loaded
// again; when the browser process ends, the engine's environment and the webview are made again in the same window
// and navigate to the page it showed. framework::kMaxRecoveries within framework::kRecoveryPeriod come at once;
// after that each waits as the budget says (a timer of the window), and the window stays as the engine left it
// until then. Each end writes one line.
//
// Use (UI thread, in a COM single-threaded apartment):
//   RecoveringView::create(environment, hwnd, std::move(setup), remake_environment, write_line,
//                          [](Result<std::unique_ptr<RecoveringView>> view) { ... });
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "WebView2.h"
#include "backends/win32/webview2/com_ptr.hpp"
#include "backends/win32/webview2/engine.hpp"
#include "backends/win32/webview2/view.hpp"
#include "backends/win32/win32_platform.hpp"
#include "framework/recovery_budget.hpp"
#include "os/error.hpp"

namespace ervo::backends::win32::webview2 {

// Makes a new environment after the browser process ended; `done` as for create_environment.
using EnvironmentMaker = std::function<void(EnvironmentCallback done)>;
using LineWriter = std::function<void(std::string_view line)>;

class RecoveringView final : public WindowContent {
 public:
  using CreatedCallback = std::function<void(Result<std::unique_ptr<RecoveringView>>)>;

  // Makes the first view as View::create does (`setup.on_process_end` is the recovery's own); `done` runs exactly
  // once, possibly before this returns. UI thread.
  static void create(ComPtr<ICoreWebView2Environment> environment, HWND window, ViewSetup setup,
                     EnvironmentMaker remake_environment, LineWriter write_line, CreatedCallback done);

  RecoveringView(const RecoveringView&) = delete;
  RecoveringView& operator=(const RecoveringView&) = delete;
  ~RecoveringView() override;

  void fit_to(const RECT& client_area) override;
  void focus() override;
  void window_moved() override;
  void set_visible(bool visible) override;

 private:
  struct Shared;

  RecoveringView(HWND window, ViewSetup setup, EnvironmentMaker remake_environment, LineWriter write_line);
  void on_process_end(ProcessEnd end, const std::string& reason);
  void recover(ProcessEnd end);
  void make_view_again();
  static void CALLBACK on_recovery_due(HWND window, UINT message, UINT_PTR timer, DWORD time);
  void adopt(std::unique_ptr<View> view);
  ViewSetup next_setup() const;

  HWND window_;
  ViewSetup setup_;  // what every view of this window is made from
  EnvironmentMaker remake_environment_;
  LineWriter write_line_;
  framework::RecoveryBudget budget_;
  std::shared_ptr<Shared> shared_;  // what the views' hooks and pending completions reach this by
  std::unique_ptr<View> view_;
  // The view whose browser process ended: kept until the next failure, since it is dropped from its own handler.
  std::unique_ptr<View> retired_;
  bool visible_ = true;
  // What a waiting recovery brings back; its timer is the window's, named by this object's address.
  std::optional<ProcessEnd> pending_;
};

}  // namespace ervo::backends::win32::webview2
