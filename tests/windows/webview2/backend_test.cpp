// The backend as a Win32 platform uses it: apartment first, the engine with the first window and its profile
// folder under LocalAppData, one engine for every further window.
#include "platform/windows/webview2/backend.hpp"

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "recorded_engine.hpp"

namespace ervo::webview2_test {
namespace {

using platform::windows::webview2::WebView2Backend;

std::string local_app_data() {
  PWSTR folder = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder), S_OK);
  std::string path = narrow(folder);
  // The shell allocates this string and the caller must free it with CoTaskMemFree, which is done
  // only once the text is held in path.
  CoTaskMemFree(folder);
  return path;
}

// The process id keeps runs at the same time apart: "profile" in process 4120 gives
// ervo-webview2-profile-4120.
std::string unique_identifier(const char* what) {
  return std::string("ervo-webview2-") + what + "-" + std::to_string(GetCurrentProcessId());
}

// HWND_MESSAGE as parent makes a message-only window, which never shows on screen. STATIC is a
// system class, so none has to be registered. The caller destroys the window.
HWND message_window() {
  return CreateWindowExW(0, L"STATIC", L"main", WS_POPUP, 0, 0, 1440, 900, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

framework::WindowOptions main_window() {
  framework::WindowOptions options;
  options.label = "main";
  options.url = "https://studio.test/studio";
  options.user_agent = "agent";
  return options;
}

// A test that needs a profile folder sets setup_.application_id before it builds its backend,
// since SetUp leaves it unset.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creation_.environment = ComPtr<ICoreWebView2Environment>::retain(engine_.environment.get());
    framework::bridge::BridgeSetup bridge;
    bridge.invoke_key = "k";
    setup_.bridge = std::make_shared<framework::bridge::Bridge>(std::move(bridge));
    window_ = message_window();
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { DestroyWindow(window_); }

  // Members are destroyed in reverse order, so creation_ drops its reference to the environment
  // while engine_ still exists.
  RecordedEngine engine_;
  RecordedEnvironmentCreation creation_;
  framework::PlatformSetup setup_;
  HWND window_ = nullptr;
};

TEST_F(BackendTest, TheFirstWindowMakesTheEngineWithItsProfileFolder) {
  setup_.application_id = unique_identifier("profile");
  const std::string folder = local_app_data() + "\\" + setup_.application_id;
  // Clears an empty folder left by an earlier run, so that the attributes read below show what
  // this run made. The call fails harmlessly if there is none.
  RemoveDirectoryW(widen(folder).c_str());
  WebView2Backend backend(setup_, RecordedEnvironmentCreation::function());
  ASSERT_TRUE(backend.initialize());

  auto view = backend.create_view(window_, main_window());
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(creation_.user_data_folder, std::optional<std::string>(folder));
  const DWORD attributes = GetFileAttributesW(widen(folder).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory test alone would also pass for a
  // missing path.
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(engine_.record->calls.back(), "Navigate https://studio.test/studio");

  // A second window shares the engine.
  const HWND second = message_window();
  auto other = backend.create_view(second, main_window());
  EXPECT_TRUE(other);
  EXPECT_EQ(creation_.calls, 1);
  other->reset();
  DestroyWindow(second);
  view->reset();
  RemoveDirectoryW(widen(folder).c_str());
}

TEST_F(BackendTest, AFileWhereTheProfileFolderGoesFailsTheStartBeforeTheEngine) {
  setup_.application_id = unique_identifier("blocked");
  const std::wstring path = widen(local_app_data() + "\\" + setup_.application_id);
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Closed before the backend starts, so that the file's existence, not a sharing conflict on an
  // open handle, blocks the folder.
  CloseHandle(file);
  WebView2Backend backend(setup_, RecordedEnvironmentCreation::function());
  ASSERT_TRUE(backend.initialize());

  auto view = backend.create_view(window_, main_window());
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().message.find("failed to create the browser profile folder"), std::string::npos)
      << view.error().message;
  // Zero calls show that the folder is made before the engine is asked for.
  EXPECT_EQ(creation_.calls, 0);
  DeleteFileW(path.c_str());
}

TEST_F(BackendTest, AMissingRuntimeFailsTheWindowWithTheReport) {
  setup_.application_id = unique_identifier("runtime");
  // The creation call itself returns 0x80070002 and its completion is turned off, so the report
  // has to come from the return value.
  creation_.call_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  creation_.call_completion = false;
  WebView2Backend backend(setup_, RecordedEnvironmentCreation::function());
  ASSERT_TRUE(backend.initialize());
  auto view = backend.create_view(window_, main_window());
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().message.find("the WebView2 Runtime is missing"), std::string::npos);
  // The folder step comes before the engine, so even this failed start can leave an empty folder.
  RemoveDirectoryW(widen(local_app_data() + "\\" + setup_.application_id).c_str());
}

// initialize() is left out on purpose: create_view must return an error without reaching the
// engine.
TEST_F(BackendTest, AViewNeedsTheApartmentFirst) {
  WebView2Backend backend(setup_, RecordedEnvironmentCreation::function());
  auto view = backend.create_view(window_, main_window());
  ASSERT_FALSE(view);
  EXPECT_EQ(creation_.calls, 0);
}

}  // namespace
}  // namespace ervo::webview2_test
