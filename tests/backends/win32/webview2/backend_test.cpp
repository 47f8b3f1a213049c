// The WebView2 content of the Win32 platform's windows: the apartment and the engine with the first window, in the
// profile folder the platform made; one engine for every further window.
#include "backends/win32/webview2/backend.hpp"

#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "recorded_engine.hpp"

namespace ervo::webview2_test {
namespace {

using backends::win32::ContentRequest;
using backends::win32::webview2::webview2_content;

constexpr char kProfile[] = "C:\\users\\tester\\AppData\\Local\\com.halvette.studio";

// HWND_MESSAGE makes the window message-only, so it is never drawn and needs no visible desktop.
// STATIC is a system class, which saves registering one.
HWND message_window() {
  return CreateWindowExW(0, L"STATIC", L"main", WS_POPUP, 0, 0, 1440, 900, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// SetUp fills the setup, the options and the window that request() points at. A test only adjusts
// creation_ before it calls the factory, because the fake creation answers from those fields.
class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creation_.environment = ComPtr<ICoreWebView2Environment>::retain(engine_.environment.get());
    framework::bridge::BridgeSetup bridge;
    bridge.invoke_key = "k";
    setup_.bridge = std::make_shared<framework::bridge::Bridge>(std::move(bridge));
    options_.label = "main";
    options_.url = "https://studio.test/studio";
    options_.user_agent = "agent";
    window_ = message_window();
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { DestroyWindow(window_); }

  // The request carries the addresses of options_ and setup_, not copies, so it is good only while
  // the fixture lives.
  ContentRequest request(HWND window) const { return ContentRequest{window, &options_, &setup_, kProfile}; }

  RecordedEngine engine_;
  RecordedEnvironmentCreation creation_;
  framework::PlatformSetup setup_;
  framework::WindowOptions options_;
  HWND window_ = nullptr;
};

// Both contents come from one factory object, since that is where the engine is shared. The
// creation count must still be 1 after the second window.
TEST_F(ContentTest, TheFirstWindowMakesTheEngineInTheProfileFolderAndLaterOnesShareIt) {
  auto factory = webview2_content(RecordedEnvironmentCreation::function());
  auto first = factory(request(window_));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(creation_.user_data_folder, std::optional<std::string>(kProfile));
  EXPECT_EQ(engine_.record->calls.back(), "Navigate https://studio.test/studio");
  // The content follows the window's client area.
  (*first)->fit_to(RECT{0, 0, 2160, 1350});
  // The rectangle is 1.5 times the 1440 by 900 window, so matching bounds can only come from the
  // argument and not from the window's own size.
  EXPECT_EQ(engine_.record->calls.back(), "put_Bounds 0,0,2160,1350");

  const HWND second_window = message_window();
  auto second = factory(request(second_window));
  EXPECT_TRUE(second);
  EXPECT_EQ(creation_.calls, 1);
  // Each content is released before its window is destroyed: second_window goes just below,
  // window_ in TearDown.
  second->reset();
  first->reset();
  DestroyWindow(second_window);
}

TEST_F(ContentTest, TheUiThreadIsInASingleThreadedApartmentOnceTheEngineExists) {
  auto factory = webview2_content(RecordedEnvironmentCreation::function());
  auto content = factory(request(window_));
  ASSERT_TRUE(content);
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  // On a thread that has not entered COM this call fails, so S_OK already shows that the factory
  // set an apartment up.
  ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
  // Windows reports MAINSTA for the first single-threaded apartment of a process and STA for later
  // ones, so either is right here.
  EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA);
}

TEST_F(ContentTest, AMissingRuntimeFailsTheWindowWithTheReportAndIsTriedAgainForTheNext) {
  creation_.call_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  creation_.call_completion = false;
  auto factory = webview2_content(RecordedEnvironmentCreation::function());
  auto content = factory(request(window_));
  ASSERT_FALSE(content);
  EXPECT_NE(content.error().message.find("the WebView2 Runtime is missing"), std::string::npos);
  EXPECT_TRUE(engine_.record->calls.empty());
  // The content is dropped because only the count matters: a second creation call shows that the
  // first failure was not remembered.
  factory(request(window_));
  EXPECT_EQ(creation_.calls, 2);
}

TEST_F(ContentTest, AnIncompleteRequestIsRefused) {
  auto factory = webview2_content(RecordedEnvironmentCreation::function());
  auto content = factory(ContentRequest{window_, nullptr, &setup_, kProfile});
  EXPECT_FALSE(content);
  // Zero calls show that the null options are noticed before any engine is asked for.
  EXPECT_EQ(creation_.calls, 0);
}

}  // namespace
}  // namespace ervo::webview2_test
