// The SDK's own WebView2Loader.dll, shipped beside this program as beside the shell. No WebView2 Runtime is
// installed here, so its environment creation must fail and the backend must say that the runtime is missing.
#include <gtest/gtest.h>

#include "platform/windows/webview2/com_apartment.hpp"
#include "platform/windows/webview2/engine.hpp"
#include "platform/windows/webview2/webview_host.hpp"
#include "platform/windows/webview2/wide_text.hpp"

namespace ervo::webview2_test {
namespace {

using namespace platform::windows::webview2;

TEST(RealLoader, LoadsFromTheExecutablesFolderAndReportsTheMissingRuntime) {
  auto apartment = ComApartment::enter_single_threaded();
  ASSERT_TRUE(apartment) << apartment.error().message;
  auto loader = EngineLoader::load();
  ASSERT_TRUE(loader) << loader.error().message;
  ASSERT_NE(loader->create_environment(), nullptr);

  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  auto engine = Engine::start(loader->create_environment(), std::wstring(temp) + L"ervo-webview2-loader-test");
  ASSERT_FALSE(engine) << "a WebView2 Runtime answered under wine";
  EXPECT_NE(engine.error().message.find("the WebView2 Runtime is missing"), std::string::npos)
      << engine.error().message;
}

}  // namespace
}  // namespace ervo::webview2_test
