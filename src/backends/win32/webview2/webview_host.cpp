/*
 * Makes the callback-style creation of environments and views synchronous. Each function puts an
 * empty optional in shared memory, starts the asynchronous work with a callback that fills it, and
 * pumps the thread's messages until it is filled or a quit ends the wait. Engine keeps the
 * environment that start or adopt gave it and passes it to every view it creates.
 */
#include "backends/win32/webview2/webview_host.hpp"

#include <optional>

#include "backends/win32/webview2/message_pump.hpp"

namespace ervo::backends::win32::webview2 {
namespace {

constexpr char kQuitWhileWaiting[] = "the window was closed while WebView2 was starting";

}  // namespace

Result<Engine> Engine::start(CreateEnvironmentFunction create, const std::wstring& user_data_folder) {
  // Shared with the callback: should a quit end the wait first, a late completion still has somewhere to go.
  auto outcome = std::make_shared<std::optional<Result<ComPtr<ICoreWebView2Environment>>>>();
  create_environment(create, user_data_folder,
                     [outcome](Result<ComPtr<ICoreWebView2Environment>> result) { *outcome = std::move(result); });
  // The predicate may hold `outcome` by reference because it is used only during this call; the
  // completion callback above holds its own copy.
  if (!pump_messages_until([&outcome] { return outcome->has_value(); })) return fail(kQuitWhileWaiting);
  if (!**outcome) return std::unexpected((*outcome)->error());
  // The three stars go through the shared pointer, the optional and the Result, to reach the
  // ComPtr.
  return Engine(std::move(***outcome));
}

Result<std::unique_ptr<View>> Engine::create_view(HWND window, ViewSetup setup) const {
  auto outcome = std::make_shared<std::optional<Result<std::unique_ptr<View>>>>();
  View::create(environment_.get(), window, std::move(setup),
               [outcome](Result<std::unique_ptr<View>> result) { *outcome = std::move(result); });
  // If a quit ends this wait, the callback is the slot's last owner, so a view that arrives later
  // is destroyed along with it.
  if (!pump_messages_until([&outcome] { return outcome->has_value(); })) return fail(kQuitWhileWaiting);
  return std::move(**outcome);
}

Result<std::unique_ptr<RecoveringView>> Engine::create_recovering_view(HWND window, ViewSetup setup,
                                                                       EnvironmentMaker remake_environment,
                                                                       LineWriter write_line) const {
  auto outcome = std::make_shared<std::optional<Result<std::unique_ptr<RecoveringView>>>>();
  RecoveringView::create(environment_, window, std::move(setup), std::move(remake_environment), std::move(write_line),
                         [outcome](Result<std::unique_ptr<RecoveringView>> result) { *outcome = std::move(result); });
  if (!pump_messages_until([&outcome] { return outcome->has_value(); })) return fail(kQuitWhileWaiting);
  return std::move(**outcome);
}

}  // namespace ervo::backends::win32::webview2
