// A webview that outlives its engine, against the recorded engine: a renderer that ended reloads the page, a browser
// process that ended makes the environment and the webview again in the same window, on the page it showed; from
// the fourth end within a minute on, each recovery waits on a timer of the window, longer each time, and until then
// the window is left as the engine left it. One line for each.
#include "backends/win32/webview2/recovering_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "backends/win32/webview2/message_pump.hpp"
#include "bridge/bridge.hpp"
#include "recorded_engine.hpp"

namespace ervo::webview2_test {
namespace {

using backends::win32::webview2::create_environment;
using backends::win32::webview2::EnvironmentCallback;
using backends::win32::webview2::pump_messages_until;
using backends::win32::webview2::RecoveringView;
using backends::win32::webview2::ViewSetup;

// The fixture makes one RecoveringView over the recorded engine, and each test fires
// process-failed events at the fake webview, then compares the shared call record, the number of
// environment creations and the reported lines. A recovery that makes the webview again gets the
// same doubles back, so engine_.webview stays the object to drive before and after it. Recoveries
// without a wait finish inside fail_process and can be checked at once. Delayed ones hang on a
// window timer, so they happen only while the test pumps messages.
constexpr char kStartUrl[] = "https://studio.test/studio";
constexpr char kLaterUrl[] = "https://studio.test/studio/project/7";

class RecoveringViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A message-only window is never shown but still receives timer messages, which is what the
    // delayed recoveries need.
    window_ = CreateWindowExW(0, L"STATIC", L"main", WS_POPUP, 0, 0, 1440, 900, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    // This environment is what a recovery gets when it creates one. The first view is made from
    // the environment passed to create() below, so creation_.calls stays 0 until a browser process
    // ends.
    creation_.environment = ComPtr<ICoreWebView2Environment>::retain(engine_.environment.get());
    framework::bridge::BridgeSetup bridge;
    bridge.invoke_key = "k";
    ViewSetup setup;
    setup.window_label = "main";
    setup.url = kStartUrl;
    setup.bridge = std::make_shared<framework::bridge::Bridge>(std::move(bridge));
    setup.on_page_load = [this](const framework::PageLoadEvent& event) { loads_.push_back(event.url); };
    // Short waits, so that the timers fire within the test.
    setup.recovery_backoff = framework::RecoveryBackoff{std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
    // The result callback writes to this local by reference, so it has to run before SetUp
    // returns. The doubles complete at once by default, which is why the outcome is asserted
    // without pumping messages.
    std::optional<Result<std::unique_ptr<RecoveringView>>> outcome;
    RecoveringView::create(
        ComPtr<ICoreWebView2Environment>::retain(engine_.environment.get()), window_, std::move(setup),
        [](EnvironmentCallback done) {
          create_environment(RecordedEnvironmentCreation::function(), L"C:\\profile", std::move(done));
        },
        [this](std::string_view line) { lines_.emplace_back(line); },
        [&](Result<std::unique_ptr<RecoveringView>> result) { outcome = std::move(result); });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << (*outcome).error().message;
    view_ = std::move(**outcome);
  }
  void TearDown() override {
    // The view goes before its window, because its timers belong to that window. The check for
    // unexpected calls comes last, so that it also covers what the view calls while it is being
    // destroyed.
    view_.reset();
    DestroyWindow(window_);
    EXPECT_EQ(engine_.record->unexpected, std::vector<std::string>{});
  }

  // The page moves on, as the engine reports it.
  void show(const std::string& url, UINT64 navigation) {
    // The address changes before the events fire, so a handler that asks get_Source during them
    // gets the new page and not the previous one.
    engine_.webview->source = url;
    engine_.webview->load_content(navigation, false);
    engine_.webview->complete_navigation(navigation, true);
  }

  // Compares whole entries, so a navigation is counted only when its address matches too:
  // "Navigate " followed by the full URL.
  std::size_t count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(engine_.record->calls.begin(), engine_.record->calls.end(), call));
  }

  RecordedEngine engine_;
  RecordedEnvironmentCreation creation_;
  HWND window_ = nullptr;
  std::vector<std::string> loads_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first: the view's callbacks write to loads_ and lines_, which
  // must outlive it.
  std::unique_ptr<RecoveringView> view_;
};

TEST_F(RecoveringViewTest, AnEndedRendererReloadsThePage) {
  show(kLaterUrl, 1);
  engine_.webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  // Being the last entry also shows that nothing else was recorded after the reload.
  EXPECT_EQ(engine_.record->calls.back(), "Reload");
  EXPECT_EQ(lines_, std::vector<std::string>{"webview: the page's process ended; loading the page again"});
  EXPECT_EQ(creation_.calls, 0) << "the engine lives on";
}

TEST_F(RecoveringViewTest, AnEndedBrowserProcessMakesTheWebviewAgainOnThePageItShowed) {
  show(kLaterUrl, 1);
  // Marks the end of the record so far, so that the checks below see only what the recovery did
  // and not the calls that made the first view.
  const std::size_t before = engine_.record->calls.size();
  engine_.webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  EXPECT_EQ(creation_.calls, 1) << "a new environment";
  EXPECT_EQ(creation_.user_data_folder, std::optional<std::string>("C:\\profile"));
  const std::vector<std::string> after(engine_.record->calls.begin() + static_cast<std::ptrdiff_t>(before),
                                       engine_.record->calls.end());
  ASSERT_FALSE(after.empty());
  // The first entry after the end is the new controller: no other recorded call comes ahead of it.
  EXPECT_EQ(after.front(), "CreateCoreWebView2Controller");
  EXPECT_EQ(engine_.environment->controller_window, window_) << "in the same window";
  // The page shown differs from the start address on purpose. Going back to the address in the
  // setup would also be a navigation, and only this pair of checks tells the two apart.
  EXPECT_NE(std::find(after.begin(), after.end(), std::string("Navigate ") + kLaterUrl), after.end());
  EXPECT_EQ(std::find(after.begin(), after.end(), std::string("Navigate ") + kStartUrl), after.end());
  EXPECT_EQ(lines_, std::vector<std::string>{"webview: the browser process ended; making the webview again"});
  // The new webview is live: its pages are noticed, and its own ends are handled.
  show(kStartUrl, 2);
  EXPECT_EQ(loads_.back(), kStartUrl);
  engine_.webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  EXPECT_EQ(engine_.record->calls.back(), "Reload");
}

// With the fixture's waits of 20 and 40 ms, three ends reload at once, the fourth waits 20 ms, the
// fifth 40, and the sixth, which doubling would bring to 80, stays at the limit of 40.
TEST_F(RecoveringViewTest, FromTheFourthEndWithinAMinuteTheReloadWaitsOnATimer) {
  for (int end = 0; end < 4; ++end) {
    engine_.webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  }
  EXPECT_EQ(count("Reload"), 3u) << "the fourth waits";
  EXPECT_TRUE(engine_.webview->shown_html.empty()) << "no page of the shell's own replaces the studio";
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_.back(),
            "webview: the page's process ended again within 60 seconds of its last recovery; "
            "loading the page again in 20 ms");
  // The timer fires only while messages are dispatched, so the fourth reload cannot happen before
  // this point, and the count of three above does not depend on how fast the test runs.
  ASSERT_TRUE(pump_messages_until([&] { return count("Reload") == 4u; }));
  // It keeps ending: the wait doubles, up to the longest.
  engine_.webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  EXPECT_EQ(lines_.back(),
            "webview: the page's process ended again within 60 seconds of its last recovery; "
            "loading the page again in 40 ms");
  ASSERT_TRUE(pump_messages_until([&] { return count("Reload") == 5u; }));
  engine_.webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  EXPECT_EQ(lines_.back(),
            "webview: the page's process ended again within 60 seconds of its last recovery; "
            "loading the page again in 40 ms");
  ASSERT_TRUE(pump_messages_until([&] { return count("Reload") == 6u; }));
  EXPECT_TRUE(engine_.webview->shown_html.empty());
}

TEST_F(RecoveringViewTest, AWaitingReloadEndsWithTheView) {
  // Three ends are reloaded at once; the fourth leaves a reload waiting on its 20 ms timer when
  // the view is destroyed.
  for (int end = 0; end < 4; ++end) {
    engine_.webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  }
  view_.reset();
  // The window's timer went with the view: long after it would have been due, nothing was reloaded.
  static bool waited = false;
  // The timer callback captures nothing, as a plain function pointer requires, so its flag is
  // static. It is cleared here because a static keeps its value when the test is repeated in one
  // process.
  waited = false;
  // 200 ms is ten times the pending wait, so a timer left behind would have fired while these
  // messages are pumped.
  const UINT_PTR timer = SetTimer(nullptr, 0, 200, [](HWND, UINT, UINT_PTR, DWORD) { waited = true; });
  ASSERT_NE(timer, 0u);
  ASSERT_TRUE(pump_messages_until([] { return waited; }));
  KillTimer(nullptr, timer);
  EXPECT_EQ(count("Reload"), 3u);
}

TEST_F(RecoveringViewTest, ABrowserProcessThatKeepsEndingIsMadeAgainAfterAWait) {
  for (int end = 0; end < 4; ++end) {
    engine_.webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  }
  // Only recoveries go through creation_, so three creations are the three immediate ones, while
  // the navigations below also count the first view's and come to four.
  EXPECT_EQ(creation_.calls, 3);
  EXPECT_EQ(count(std::string("Navigate ") + kStartUrl), 4u) << "the first view and three made again";
  EXPECT_TRUE(engine_.webview->shown_html.empty());
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_.back(),
            "webview: the browser process ended again within 60 seconds of its last recovery; "
            "making the webview again in 20 ms");
  // The fourth creation comes from the timer, and its navigation is the fifth in all.
  ASSERT_TRUE(pump_messages_until([&] { return creation_.calls == 4; }));
  EXPECT_EQ(count(std::string("Navigate ") + kStartUrl), 5u) << "made again on the page it showed";
}

// None of the three kinds may lead to a reload, a new environment or a reported line, the three
// traces a recovery leaves in the other tests.
TEST_F(RecoveringViewTest, OtherProcessFailuresAreTheEnginesToMend) {
  for (const auto kind : {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                          COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
                          COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED}) {
    engine_.webview->fail_process(kind);
  }
  EXPECT_EQ(count("Reload"), 0u);
  EXPECT_EQ(creation_.calls, 0);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace ervo::webview2_test
