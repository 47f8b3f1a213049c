// The WebView2 content in real Win32 windows of the platform (under Xvfb), next to the SDK's real WebView2Loader.dll
// as beside the shell. No WebView2 Runtime runs under wine: with the real loader the window must fail to build with
// the missing-runtime report; with a recorded engine the webview follows the window.
#include <gtest/gtest.h>

#include <algorithm>

#include "backends/win32/webview2/backend.hpp"
#include "backends/win32/webview2/com_apartment.hpp"
#include "backends/win32/webview2/engine.hpp"
#include "backends/win32/webview2/webview_host.hpp"
#include "backends/win32/webview2/wide_text.hpp"
#include "bridge/bridge.hpp"
#include "recorded_engine.hpp"

namespace ervo::webview2_test {
namespace {

using namespace backends::win32;

// The least a platform needs here: an identifier, which the user data folder is later expected to
// end with, and a bridge without grants or a command handler, as no page calls are made in these
// tests.
framework::PlatformSetup platform_setup(const char* identifier) {
  framework::PlatformSetup setup;
  setup.application_id = identifier;
  framework::bridge::BridgeSetup bridge;
  bridge.invoke_key = "k";
  setup.bridge = std::make_shared<framework::bridge::Bridge>(std::move(bridge));
  return setup;
}

framework::WindowOptions main_window() {
  framework::WindowOptions options;
  options.label = "main";
  options.url = "https://studio.example/studio";
  options.title = "ERVO Studio";
  options.inner_size = {1440, 900};
  options.minimum_inner_size = framework::LogicalSize{1024, 640};
  return options;
}

// Looks the window up by its class, as create_window only reports success or failure. It gives
// null when no such window is open, which the test of the failed build relies on.
HWND shell_window() { return FindWindowW(L"ErvoStudioWindow", nullptr); }

TEST(RealLoader, LoadsFromTheExecutablesFolderAndReportsTheMissingRuntime) {
  // COM must be entered on this thread before WebView2 is used. Being declared first, the
  // apartment is left last, after the loader and the engine result are gone.
  auto apartment = webview2::ComApartment::enter_single_threaded();
  ASSERT_TRUE(apartment) << apartment.error().message;
  auto loader = webview2::EngineLoader::load();
  ASSERT_TRUE(loader) << loader.error().message;
  ASSERT_NE(loader->create_environment(), nullptr);

  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  auto engine = webview2::Engine::start(loader->create_environment(), std::wstring(temp) + L"ervo-webview2-loader");
  ASSERT_FALSE(engine) << "a WebView2 Runtime answered under wine";
  EXPECT_NE(engine.error().message.find("the WebView2 Runtime is missing"), std::string::npos)
      << engine.error().message;
}

TEST(Win32Window, WithoutARuntimeTheWindowFailsToBuildWithTheReport) {
  auto platform = create_win32_platform(webview2::webview2_content());
  const framework::PlatformSetup setup = platform_setup("com.halvette.studio.webview2-test");
  ASSERT_TRUE(platform->initialize(setup));
  Status built;
  const int status = platform->run([&] {
    built = platform->create_window(main_window());
    // The loop is ended with 7 so that the status check can tell this quit from any other. The
    // build result is kept outside, because the callback runs inside the loop and cannot return
    // it.
    PostQuitMessage(7);
  });
  EXPECT_EQ(status, 7);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().message.find("the WebView2 Runtime is missing"), std::string::npos) << built.error().message;
  EXPECT_EQ(shell_window(), nullptr) << "the failed window must not stay open";
}

TEST(Win32Window, TheWebviewFillsTheWindowAndGoesWithIt) {
  // Engine and creation are declared before the platform, so they outlive it and the record can
  // take the calls made while the window closes.
  RecordedEngine engine;
  RecordedEnvironmentCreation creation;
  creation.environment = ComPtr<ICoreWebView2Environment>::retain(engine.environment.get());
  auto platform = create_win32_platform(webview2::webview2_content(RecordedEnvironmentCreation::function()));
  const framework::PlatformSetup setup = platform_setup("com.halvette.studio.webview2-test");
  ASSERT_TRUE(platform->initialize(setup));

  std::vector<std::string> bounds_after_resize;
  RECT client{};
  Status built;
  const int status = platform->run([&] {
    built = platform->create_window(main_window());
    // Without a window nothing would ever close and end the loop, so it is ended here and the test
    // fails on the build result instead of hanging.
    if (!built) return PostQuitMessage(3);
    const HWND window = shell_window();
    SetWindowPos(window, nullptr, 0, 0, 1700, 1100, SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(window, &client);
    // Copied at once, because closing adds more calls. The 1700 by 1100 set above includes the
    // window's frame, so the expected bounds come from the client area that was measured.
    bounds_after_resize = engine.record->calls;
    // Closing the window ends the loop with 0 and takes the webview with it.
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(status, 0);
  const std::string expected = "put_Bounds 0,0," + std::to_string(client.right) + "," + std::to_string(client.bottom);
  ASSERT_FALSE(bounds_after_resize.empty());
  EXPECT_EQ(bounds_after_resize.back(), expected);
  EXPECT_NE(
      std::find(engine.record->calls.begin(), engine.record->calls.end(), "Navigate https://studio.example/studio"),
      engine.record->calls.end());
  EXPECT_EQ(engine.record->calls.back(), "Close");
  // Checks that the folder ends with the identifier: its first position must equal the folder's
  // length less its own. With no folder recorded, find gives npos while the subtraction of 33 from
  // 0 wraps to another value, so the check fails as it should.
  EXPECT_EQ(creation.user_data_folder.value_or("").find("com.halvette.studio.webview2-test"),
            creation.user_data_folder.value_or("").size() - std::string("com.halvette.studio.webview2-test").size());
  EXPECT_EQ(engine.record->unexpected, std::vector<std::string>{});
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

TEST(Win32Window, ActivationMovesTheFocusIntoThePageAndTheWebviewFollowsMovesAndMinimising) {
  RecordedEngine engine;
  RecordedEnvironmentCreation creation;
  creation.environment = ComPtr<ICoreWebView2Environment>::retain(engine.environment.get());
  auto platform = create_win32_platform(webview2::webview2_content(RecordedEnvironmentCreation::function()));
  const framework::PlatformSetup setup = platform_setup("com.halvette.studio.webview2-test");
  ASSERT_TRUE(platform->initialize(setup));

  // The counts and copies are taken inside the callback, between the steps, as run returns only
  // after the window has closed and the record then holds everything at once.
  std::size_t focus_at_start = 0;
  std::size_t focus_after_activation = 0;
  std::vector<std::string> after_minimise;
  std::vector<std::string> after_restore;
  std::size_t moves = 0;
  Status built;
  platform->run([&] {
    built = platform->create_window(main_window());
    if (!built) return PostQuitMessage(3);
    const HWND window = shell_window();
    SetActiveWindow(window);
    // The count at this point is the baseline: the later one must be higher, which proves that the
    // second activation itself moved the focus and not just the start.
    focus_at_start = count_of(engine.record->calls, "MoveFocus PROGRAMMATIC");
    // Another window takes the activation away, then ours gets it back (as with Alt+Tab).
    const HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200,
                                       nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetActiveWindow(other);
    SetActiveWindow(window);
    focus_after_activation = count_of(engine.record->calls, "MoveFocus PROGRAMMATIC");
    DestroyWindow(other);
    SetWindowPos(window, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    moves = count_of(engine.record->calls, "NotifyParentWindowPositionChanged");
    ShowWindow(window, SW_MINIMIZE);
    after_minimise = engine.record->calls;
    ShowWindow(window, SW_RESTORE);
    after_restore = engine.record->calls;
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_GE(focus_at_start, 1u) << "the page must have the focus after the start";
  EXPECT_GT(focus_after_activation, focus_at_start) << "activation must move the focus into the page";
  EXPECT_GE(moves, 1u);
  // Counted over the whole record, so exactly one call also means the webview was not hidden
  // before. Focus and move calls are only given a lower limit, because the system may send such
  // messages more than once.
  EXPECT_EQ(count_of(after_minimise, "put_IsVisible FALSE"), 1u);
  EXPECT_EQ(count_of(after_restore, "put_IsVisible TRUE"), 1u);
  EXPECT_EQ(engine.record->unexpected, std::vector<std::string>{});
}

}  // namespace
}  // namespace ervo::webview2_test
