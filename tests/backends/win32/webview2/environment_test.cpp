// The environment as the backend asks the engine for it: browser arguments, profile folder, the local scheme, and
// what a missing runtime looks like.
#include <gtest/gtest.h>

#include <optional>

#include "backends/win32/webview2/com_apartment.hpp"
#include "backends/win32/webview2/engine.hpp"
#include "backends/win32/webview2/webview_host.hpp"
#include "config/build_settings.hpp"
#include "recorded_engine.hpp"

namespace ervo::webview2_test {
namespace {

using backends::win32::webview2::ComApartment;
using backends::win32::webview2::create_environment;
using backends::win32::webview2::Engine;

constexpr char kProfile[] = "C:\\Users\\tester\\AppData\\Local\\com.halvette.studio";

// The getters hand out a string allocated with CoTaskMemAlloc that the caller owns. It is copied
// into a std::string first and freed afterwards, so each check can be written as one expression.
template <class Getter>
std::string string_of(Getter getter) {
  LPWSTR text = nullptr;
  EXPECT_EQ(getter(&text), S_OK);
  std::string value = narrow(text);
  CoTaskMemFree(text);
  return value;
}

// The count is kept beside the result because a second answer would overwrite the first unnoticed.
// An empty result means that no answer came at all.
struct Outcome {
  int answers = 0;
  std::optional<Result<ComPtr<ICoreWebView2Environment>>> result;
};

// The parameter is unnamed because function() is static and takes no object. Asking for it still
// makes each caller have a RecordedEnvironmentCreation alive, and configured, before the call.
Outcome create_with(RecordedEnvironmentCreation&) {
  Outcome outcome;
  create_environment(RecordedEnvironmentCreation::function(), widen(kProfile),
                     [&outcome](Result<ComPtr<ICoreWebView2Environment>> result) {
                       // The handler writes to a local through a reference, so it must run before
                       // create_with returns. No caller sets post_completion_to, which would put
                       // the completion off until a message is dispatched.
                       ++outcome.answers;
                       outcome.result = std::move(result);
                     });
  return outcome;
}

TEST(Environment, GetsTheExactBrowserArgumentsAndProfileFolder) {
  RecordedEngine engine;
  RecordedEnvironmentCreation creation;
  creation.environment = ComPtr<ICoreWebView2Environment>::retain(engine.environment.get());
  const Outcome outcome = create_with(creation);

  // This stops the test when no answer came, before the empty optional is dereferenced.
  ASSERT_EQ(outcome.answers, 1);
  ASSERT_TRUE(*outcome.result);
  EXPECT_EQ(outcome.result->value().get(), engine.environment.get());
  EXPECT_EQ(creation.calls, 1);
  EXPECT_EQ(creation.browser_folder, std::nullopt) << "the installed runtime, found by the loader";
  EXPECT_EQ(creation.user_data_folder, std::optional<std::string>(kProfile));
  ASSERT_TRUE(creation.options);
  const auto& options = creation.options;
  // The whole string is compared, so an added, dropped or reordered argument fails the test. The
  // features stand in one comma-separated switch.
  EXPECT_EQ(string_of([&](LPWSTR* out) { return options->get_AdditionalBrowserArguments(out); }),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
            "--autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(string_of([&](LPWSTR* out) { return options->get_Language(out); }), "");
  EXPECT_EQ(string_of([&](LPWSTR* out) { return options->get_TargetCompatibleBrowserVersion(out); }),
            ERVO_WEBVIEW2_TARGET_VERSION);
  // Starts as TRUE, the opposite of what is expected, so a getter that returns S_OK without
  // writing anything fails.
  BOOL single_sign_on = TRUE;
  EXPECT_EQ(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&single_sign_on), S_OK);
  EXPECT_EQ(single_sign_on, FALSE);
}

TEST(Environment, RegistersTheLocalSchemeAsSecureWithAnAuthorityAndNoOtherOrigin) {
  RecordedEngine engine;
  RecordedEnvironmentCreation creation;
  creation.environment = ComPtr<ICoreWebView2Environment>::retain(engine.environment.get());
  create_with(creation);
  ASSERT_TRUE(creation.options);

  const auto options4 = creation.options.query<ICoreWebView2EnvironmentOptions4>(IID_ICoreWebView2EnvironmentOptions4);
  ASSERT_TRUE(options4) << "the engine reads custom schemes through ICoreWebView2EnvironmentOptions4";
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
  ASSERT_EQ(options4->GetCustomSchemeRegistrations(&count, &registrations), S_OK);
  ASSERT_EQ(count, 1u);
  // The array and its elements are owned separately: each element comes with a reference that the
  // caller must release, and the array itself is task memory. The pointer is therefore taken over
  // before the array is freed.
  const auto scheme = ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(registrations[0]);
  CoTaskMemFree(registrations);

  EXPECT_EQ(string_of([&](LPWSTR* out) { return scheme->get_SchemeName(out); }), "ervo");
  BOOL secure = FALSE, authority = FALSE;
  EXPECT_EQ(scheme->get_TreatAsSecure(&secure), S_OK);
  EXPECT_EQ(scheme->get_HasAuthorityComponent(&authority), S_OK);
  EXPECT_EQ(secure, TRUE);
  EXPECT_EQ(authority, TRUE);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  UINT32 origins = 99;
  LPWSTR* origin_list = nullptr;
  EXPECT_EQ(scheme->GetAllowedOrigins(&origins, &origin_list), S_OK);
  EXPECT_EQ(origins, 0u);
  EXPECT_EQ(origin_list, nullptr);

  // The same object answers for both option interfaces and for IUnknown, as COM's identity rule requires.
  ComPtr<IUnknown> a, b;
  // COM promises equal pointers only for IUnknown. The two option interfaces may have different
  // addresses within one object, so both are asked for IUnknown before they are compared.
  creation.options->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(a.put()));
  options4->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(b.put()));
  EXPECT_EQ(a.get(), b.get());
  ComPtr<IUnknown> none;
  // An interface that the object does not implement must be refused with E_NOINTERFACE, so that a
  // caller never gets a pointer of the wrong type.
  EXPECT_EQ(
      creation.options->QueryInterface(IID_ICoreWebView2EnvironmentOptions2, reinterpret_cast<void**>(none.put())),
      E_NOINTERFACE);
}

// One way for the creation to fail: what the call itself returns, whether the completion handler
// runs, and the status it is given. `code` is the hexadecimal status that the message must
// contain, and `name` becomes the suffix of the test's name.
struct MissingRuntime {
  const char* name;
  HRESULT call_result;
  bool completes;
  HRESULT completion_result;
  const char* code;
};

class MissingRuntimeTest : public ::testing::TestWithParam<MissingRuntime> {};

// The count is checked first, because the failing call and the completion handler are two routes
// to the same answer and a row may take both.
TEST_P(MissingRuntimeTest, AnswersOnceWithAReportThatTheRuntimeIsMissing) {
  RecordedEnvironmentCreation creation;
  creation.call_result = GetParam().call_result;
  creation.call_completion = GetParam().completes;
  creation.completion_result = GetParam().completion_result;
  const Outcome outcome = create_with(creation);
  ASSERT_EQ(outcome.answers, 1);
  ASSERT_FALSE(*outcome.result);
  const std::string& message = outcome.result->error().message;
  EXPECT_NE(message.find("the WebView2 Runtime is missing"), std::string::npos) << message;
  EXPECT_NE(message.find(GetParam().code), std::string::npos) << message;
  // This test program's product name is not the release's.
  const std::string& product = config::build_settings().product_name;
  EXPECT_TRUE(message.ends_with("or install " + product + " again, then start " + product)) << message;
  EXPECT_EQ(message.find("ERVO Studio"), std::string::npos) << message;
}

// HRESULT_FROM_WIN32 puts the Win32 error in the low 16 bits under 0x8007, so error 2 reads
// 0x80070002 and error 3 reads 0x80070003. In the last row the call returns E_FAIL, which is
// 0x80004005; finding 0x80070003 in the message proves that the completion's status was the one
// reported.
INSTANTIATE_TEST_SUITE_P(
    Engine, MissingRuntimeTest,
    ::testing::Values(MissingRuntime{"CallFails", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false, S_OK, "0x80070002"},
                      MissingRuntime{"CompletionFails", S_OK, true, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                                     "0x80070002"},
                      // The call reports failure after it already completed: still one answer, the first.
                      MissingRuntime{"BothFail", E_FAIL, true, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "0x80070003"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A success status alone is not enough: the environment pointer must be checked too, or a null one
// would be passed on as a working engine.
TEST(Environment, AnEnvironmentlessSuccessCountsAsFailure) {
  RecordedEnvironmentCreation creation;  // completes with S_OK but no environment
  const Outcome outcome = create_with(creation);
  ASSERT_EQ(outcome.answers, 1);
  EXPECT_FALSE(*outcome.result);
}

// The real engine completes through the UI thread's messages; Engine::start waits for it there.
LRESULT CALLBACK completing_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_APP is the signal to run the completion that was put off. It gets here only when someone
  // dispatches this thread's messages.
  if (message == WM_APP) {
    RecordedEnvironmentCreation::complete_posted();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The class is registered once per process through the static's initializer, since registering the
// same name again would fail. If registration fails, no window can be created and the caller sees
// null.
HWND make_completing_window() {
  static const ATOM registered = [] {
    WNDCLASSW description{};
    description.lpfnWndProc = completing_window;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = L"ervo-webview2-completion";
    return RegisterClassW(&description);
  }();
  (void)registered;
  return CreateWindowExW(0, L"ervo-webview2-completion", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

TEST(Engine, StartWaitsOnTheMessageLoopForTheCompletion) {
  // Declared first so that it is destroyed last, after the started engine and the fakes have
  // released their COM objects.
  auto apartment = ComApartment::enter_single_threaded();
  ASSERT_TRUE(apartment) << apartment.error().message;
  const HWND window = make_completing_window();
  ASSERT_NE(window, nullptr);
  RecordedEngine engine;
  RecordedEnvironmentCreation creation;
  creation.environment = ComPtr<ICoreWebView2Environment>::retain(engine.environment.get());
  // The completion now arrives as a message to this window instead of inside the call.
  // Engine::start can succeed only if it dispatches messages while it waits.
  creation.post_completion_to = window;

  auto started = Engine::start(RecordedEnvironmentCreation::function(), widen(kProfile));
  // The conditional keeps error() from being called on a result that holds a value.
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  DestroyWindow(window);
}

// Engine::start must hand on the same report that create_environment gives, and must return
// although there is no window to which a completion could be posted.
TEST(Engine, StartReportsAMissingRuntime) {
  RecordedEnvironmentCreation creation;
  creation.call_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto started = Engine::start(RecordedEnvironmentCreation::function(), widen(kProfile));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("the WebView2 Runtime is missing"), std::string::npos);
}

TEST(Engine, AQuitWhileWaitingEndsTheWaitAndIsKeptForTheOuterLoop) {
  RecordedEnvironmentCreation creation;
  creation.call_completion = false;  // an engine that never answers
  // The quit is requested before the start, so the waiting loop meets it at once. Without it
  // nothing would end the wait, as the completion never comes.
  PostQuitMessage(7);
  auto started = Engine::start(RecordedEnvironmentCreation::function(), widen(kProfile));
  ASSERT_FALSE(started);
  MSG message{};
  // The wait has already taken the quit message off the queue, so finding one here means that it
  // was posted again with its exit code, 7. PM_REMOVE also clears it, so that a later test on this
  // thread does not meet it.
  ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 7u);
}

// Relies on the test's folder holding no loader DLL; with one there, load() could succeed and the
// first assertion would fail.
TEST(EngineLoader, WithoutTheLoaderDllBesideTheExecutableTheStartFailsWithOneClearLine) {
  auto loader = backends::win32::webview2::EngineLoader::load();
  ASSERT_FALSE(loader) << "no WebView2Loader.dll is shipped beside the test executable";
  EXPECT_NE(loader.error().message.find("WebView2Loader.dll is missing"), std::string::npos);
  EXPECT_EQ(loader.error().message.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace ervo::webview2_test
