// The WebView2 view against the recorded engine: set-up order, page-load notices, page calls through the real gate,
// the local origin and the engine's prompts.
#include "backends/win32/webview2/view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "backends/win32/webview2/web_message.hpp"
#include "bridge/permissions.hpp"
#include "commands/command_table.hpp"
#include "config/build_settings.hpp"
#include "config/embedded_resources.hpp"
#include "config/permissions.hpp"
#include "framework/developer_tools.hpp"
#include "recorded_engine.hpp"

namespace ervo::webview2_test {
namespace {

using backends::win32::webview2::View;
using backends::win32::webview2::ViewSetup;
using framework::PageLoadKind;

// The key given to the bridge in SetUp and carried by the helpers' calls unless a test passes
// another. It is 20 characters long, as is the wrong key in KeyChecksComeFirst, so the refusal
// there cannot rest on length alone.
constexpr char kKey[] = "0123456789abcdefghij";
constexpr char kSite[] = "https://studio.test";
constexpr char kStartUrl[] = "https://studio.test/studio";
// The shell's own user agent, from this test's build settings.
using config::kUserAgent;

// The shell's own grants for a site at kSite, resolved from its registry and capability as the application does.
std::shared_ptr<const framework::bridge::PermissionGrants> site_grants() {
  // One access value feeds both the permission registry and the capability, so the grants and the
  // permissions they refer to come from the same command table.
  const auto access = commands::command_access(commands::shell_commands(kSite));
  auto grants = config::resolve_capabilities(config::shell_permission_registry(access),
                                             config::shell_capabilities(kSite, access));
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On failure the
  // error text is reported and default-constructed grants are returned, so a failed result is not
  // dereferenced.
  EXPECT_TRUE(grants) << (grants ? "" : grants.error().message);
  return std::make_shared<const framework::bridge::PermissionGrants>(grants ? std::move(*grants)
                                                                            : framework::bridge::PermissionGrants{});
}

// What the bridge's command handler was given, kept for the checks after the call. The arguments
// hold either parsed JSON or a RawBody, and the tests pick the expected one with std::get, which
// throws if the other kind arrived.
struct Dispatched {
  std::string command;
  framework::CallArguments arguments;
};

// Builds the header as one line: dump() without an indent writes no line breaks and escapes those
// inside strings, so the first line feed of a message ends the header. An absent key is sent as
// hasKey false with an empty key, which keeps "no key" apart from "a key that is empty".
std::string call_header(std::string_view command, std::uint64_t id, std::string_view document,
                        std::optional<std::string> key, bool bytes) {
  return nlohmann::json{{"kind", "ervo-call"},     {"document", document}, {"id", id},      {"hasKey", key.has_value()},
                        {"key", key.value_or("")}, {"command", command},   {"bytes", bytes}}
      .dump();
}

// A call as the transport script posts it: the header, a line feed, the payload.
std::string call_message(std::string_view command, std::string_view payload, std::uint64_t id = 1,
                         std::string_view document = "doc-1", std::optional<std::string> key = kKey) {
  return call_header(command, id, document, key, false) + "\n" + std::string(payload);
}

// Raw bytes as the transport script sends them, one code unit U+0100 + byte each.
std::string bytes_message(const std::vector<std::uint8_t>& bytes) {
  std::u16string units;
  // The offset moves every byte into U+0100 to U+01FF, so 0x00 travels as U+0100 and 0xff as
  // U+01FF, and a zero byte never becomes a zero code unit that could end the text early. A plain
  // "A", U+0041, lies outside that range and is used as a malformed payload further down.
  for (const std::uint8_t byte : bytes) units.push_back(static_cast<char16_t>(0x100 + byte));
  return call_header("bench_report", 1, "doc-1", kKey, true) + "\n" + backends::win32::webview2::utf16_to_utf8(units);
}

HWND make_test_window(int width, int height) {
  // The static runs the registration once per process. Each test makes its own window, and
  // registering the same class name a second time would fail.
  static const ATOM window_class = [] {
    WNDCLASSW description{};
    description.lpfnWndProc = DefWindowProcW;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = L"ervo-webview2-test";
    return RegisterClassW(&description);
  }();
  (void)window_class;
  // A message-only window: it has a client area of the given size and needs no display.
  return CreateWindowExW(0, L"ervo-webview2-test", L"main", WS_POPUP, 0, 0, width, height, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

class ViewTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is why
  // TearDown checks window_ before destroying it.
  void SetUp() override {
    window_ = make_test_window(800, 600);
    ASSERT_NE(window_, nullptr);
    framework::bridge::BridgeSetup bridge;
    bridge.invoke_key = kKey;
    bridge.grants = site_grants();
    bridge.local_origins = {{"ervo", "localhost"}};
    // Stands in for the application's command handling. Returning false means the command is not
    // taken here; true means it was recorded and is answered now or later through the responder,
    // depending on hold_answers_. It captures the fixture, so the bridge must not dispatch once
    // the fixture is gone.
    bridge.command_handler = [this](framework::PageCall call) {
      if (call.command != "bench_report" && call.command != "open_external") return false;
      dispatched_.push_back({call.command, call.arguments});
      if (hold_answers_) {
        held_.push_back(call.responder);
      } else {
        // A value of each kind reaches the page as it is.
        call.responder.respond(nlohmann::json{{"command", call.command}, {"window", call.window_label}, {"n", 1.5}});
      }
      return true;
    };
    bridge.write_diagnostic_line = [this](std::string_view line) { diagnostics_.emplace_back(line); };
    bridge_ = std::make_shared<framework::bridge::Bridge>(std::move(bridge));
    page_store_ = PageStore(config::embedded_page_store());
  }
  void TearDown() override {
    // The view goes before its window, so that it closes its controller while the parent window
    // still exists. It also goes before the check below, so that calls made while closing count as
    // well.
    view_.reset();
    if (window_) DestroyWindow(window_);
    EXPECT_EQ(engine_.record->unexpected, std::vector<std::string>{}) << "the backend called the engine unexpectedly";
  }

  // The complete set-up most tests start from; a test that needs a variation changes the returned
  // copy before creating the view. The page store is passed as a plain pointer and the load
  // callback captures the fixture, so both must outlive the view.
  ViewSetup setup() {
    ViewSetup setup;
    setup.window_label = "main";
    setup.url = kStartUrl;
    setup.user_agent = kUserAgent;
    setup.on_page_load = [this](const framework::PageLoadEvent& event) { loads_.push_back(event); };
    setup.bridge = bridge_;
    setup.page_store = &page_store_;
    return setup;
  }

  // For creations that answer before View::create returns. The callback refers to local variables
  // here, so a test that defers the script registration has to call View::create itself and keep
  // the outcome in its own scope.
  Result<std::unique_ptr<View>> create(ViewSetup view_setup) {
    std::optional<Result<std::unique_ptr<View>>> outcome;
    int answers = 0;
    View::create(engine_.environment.get(), window_, std::move(view_setup), [&](Result<std::unique_ptr<View>> result) {
      ++answers;
      outcome = std::move(result);
    });
    // The callback must come exactly once: none would leave the caller waiting, and a second would
    // overwrite the first result.
    EXPECT_EQ(answers, 1);
    if (!outcome) return fail("no answer");
    return std::move(*outcome);
  }

  void open() {
    auto created = create(setup());
    ASSERT_TRUE(created) << created.error().message;
    view_ = std::move(*created);
    // Sets the address the recorded webview reports as its current page. The page-load tests
    // expect this address in their notices, and the navigation race test replaces it to show a
    // view that has moved on.
    engine_.webview->source = kStartUrl;
  }

  std::vector<PageLoadKind> load_kinds() const {
    std::vector<PageLoadKind> kinds;
    for (const auto& load : loads_) kinds.push_back(load.kind);
    return kinds;
  }

  static nlohmann::json reply(const std::string& posted) { return nlohmann::json::parse(posted); }

  RecordedEngine engine_;
  HWND window_ = nullptr;
  PageStore page_store_;
  std::shared_ptr<framework::bridge::Bridge> bridge_;
  std::vector<Dispatched> dispatched_;
  std::vector<std::string> diagnostics_;
  std::vector<framework::PageLoadEvent> loads_;
  // Read at each dispatched call, so it must be set before the call is posted. While true, the
  // responders are stored in held_ and the test decides when each answer is given.
  bool hold_answers_ = false;
  std::vector<framework::Responder> held_;
  // Declared last so that it is destroyed first, while the engine record, page store and bridge it
  // was created with are still there.
  std::unique_ptr<View> view_;
};

// --- set-up ----------------------------------------------------------------------------------------------------

TEST_F(ViewTest, SetsUpEverythingBeforeTheFirstNavigation) {
  open();
  // The whole record is compared, so an additional, missing or reordered call fails the test. What
  // matters most is the end: settings, event handlers and the start script are all in place before
  // Navigate, as otherwise the first page could load without the bridge or without its notices.
  // The bounds are the client area of the 800 by 600 window from SetUp.
  const std::vector<std::string> expected = {
      "CreateCoreWebView2Controller",
      "put_IsWebMessageEnabled TRUE",
      // The developer tools as on Linux: only in debug builds.
      framework::kDeveloperToolsEnabled ? "put_AreDevToolsEnabled TRUE" : "put_AreDevToolsEnabled FALSE",
      std::string("put_UserAgent ") + kUserAgent,
      "put_Bounds 0,0,800,600",
      "AddWebResourceRequestedFilter ervo://localhost/* ALL",
      "add_NavigationCompleted",
      "add_ContentLoading",
      "add_WebMessageReceived",
      "add_WebResourceRequested",
      "add_NewWindowRequested",
      "add_PermissionRequested",
      "add_ProcessFailed",
      "add_DownloadStarting",
      "add_FrameCreated",
      "AddScriptToExecuteOnDocumentCreated",
      "script registered",
      std::string("Navigate ") + kStartUrl,
  };
  EXPECT_EQ(engine_.record->calls, expected);
  EXPECT_EQ(engine_.environment->controller_window, window_);
  EXPECT_EQ(std::string(kUserAgent).size(), 128u);
}

TEST_F(ViewTest, NavigationWaitsForTheScriptRegistration) {
  // Holds back the completion of the script registration, so the state in between can be looked
  // at: the creation has not answered and nothing has navigated.
  engine_.webview->defer_script_registration = true;
  std::optional<Result<std::unique_ptr<View>>> outcome;
  View::create(engine_.environment.get(), window_, setup(),
               [&](Result<std::unique_ptr<View>> result) { outcome = std::move(result); });
  EXPECT_FALSE(outcome.has_value());
  // rfind with position 0 only tests the start of the text: it gives 0 when the call begins with
  // "Navigate" and npos otherwise.
  EXPECT_NE(engine_.record->calls.back().rfind("Navigate", 0), 0u) << "navigated before the script was in place";

  // The completion alone must carry the creation to its end: within this call the view navigates
  // and the result is delivered.
  engine_.webview->complete_script_registration(S_OK);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(engine_.record->calls.back(), std::string("Navigate ") + kStartUrl);
}

TEST_F(ViewTest, TheRegisteredScriptCarriesTheBridgeAndItsKey) {
  open();
  ASSERT_EQ(engine_.webview->scripts.size(), 1u);
  const std::string& script = engine_.webview->scripts.front();
  // The script is added to every document the webview creates, subframes included, so it has to
  // compare window with window.top itself.
  EXPECT_NE(script.find("window !== window.top"), std::string::npos) << "subframes must not get the native entry";
  EXPECT_NE(script.find(std::string("\"") + kKey + "\""), std::string::npos);
  EXPECT_NE(script.find("__ERVO__"), std::string::npos);
}

TEST_F(ViewTest, WithoutAUserAgentTheEnginesOwnIsKept) {
  ViewSetup plain = setup();
  plain.user_agent.clear();
  auto created = create(std::move(plain));
  ASSERT_TRUE(created);
  // The check covers the whole record, as an empty user agent must lead to no put_UserAgent call
  // at all, not to one that sets an empty text.
  for (const auto& call : engine_.record->calls) EXPECT_NE(call.rfind("put_UserAgent", 0), 0u);
}

TEST_F(ViewTest, AFailedControllerIsReportedAndNothingNavigates) {
  engine_.environment->controller_result = E_ACCESSDENIED;
  auto created = create(setup());
  ASSERT_FALSE(created);
  // E_ACCESSDENIED is the HRESULT 0x80070005. The message must carry the code in this hexadecimal
  // form, since it is what a user can report.
  EXPECT_NE(created.error().message.find("creating the webview failed (error 0x80070005)"), std::string::npos)
      << created.error().message;
  EXPECT_EQ(engine_.record->calls, std::vector<std::string>{"CreateCoreWebView2Controller"});
}

TEST_F(ViewTest, ScriptRegistrationFailureEndsTheCreation) {
  engine_.webview->defer_script_registration = true;
  std::optional<Result<std::unique_ptr<View>>> outcome;
  View::create(engine_.environment.get(), window_, setup(),
               [&](Result<std::unique_ptr<View>> result) { outcome = std::move(result); });
  // E_FAIL is 0x80004005, the code expected in the message. The failure must reach the caller as
  // the result, and no page may be opened that would lack the bridge script.
  engine_.webview->complete_script_registration(E_FAIL);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_NE(outcome->error().message.find("AddScriptToExecuteOnDocumentCreated failed (error 0x80004005)"),
            std::string::npos);
  for (const auto& call : engine_.record->calls) EXPECT_NE(call.rfind("Navigate", 0), 0u);
}

TEST_F(ViewTest, FollowsTheWindowsSizeAndClosesTheControllerWhenDropped) {
  open();
  // The record writes the rectangle as left, top, right, bottom, so a view filling a 2160 by 1350
  // client area gives "0,0,2160,1350".
  view_->fit_to(RECT{0, 0, 2160, 1350});
  EXPECT_EQ(engine_.record->calls.back(), "put_Bounds 0,0,2160,1350");
  view_.reset();
  // Close has to be the last recorded call, so nothing is asked of the controller after it. The
  // recorded webview belongs to the engine and not to the view, so its handler flags can still be
  // read once the view is gone.
  EXPECT_EQ(engine_.record->calls.back(), "Close");
  EXPECT_TRUE(engine_.webview->navigation_completed.removed);
  EXPECT_TRUE(engine_.webview->web_message_received.removed);
  EXPECT_TRUE(engine_.webview->frame_created.removed);
}

TEST_F(ViewTest, FocusPositionAndVisibilityReachTheController) {
  open();
  // Remembers how long the record was after set-up, so that only the calls caused by the lines
  // below are compared.
  const std::size_t before = engine_.record->calls.size();
  view_->focus();
  view_->window_moved();
  view_->set_visible(false);
  view_->set_visible(false);  // no change, nothing to tell
  view_->set_visible(true);
  const std::vector<std::string> told(engine_.record->calls.begin() + static_cast<std::ptrdiff_t>(before),
                                      engine_.record->calls.end());
  EXPECT_EQ(told, (std::vector<std::string>{"MoveFocus PROGRAMMATIC", "NotifyParentWindowPositionChanged",
                                            "put_IsVisible FALSE", "put_IsVisible TRUE"}));
}

// --- downloads -------------------------------------------------------------------------------------------------

// A folder of the test's own under the temporary folder, removed afterwards.
struct DownloadFolder {
  std::filesystem::path path;
  DownloadFolder() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    // The process id keeps test processes running at the same time out of each other's folder. A
    // folder left by an earlier process with the same id is emptied first, as an old "report
    // (1).pdf" would shift the expected numbers.
    path = std::filesystem::path(temp) / ("ervo-downloads-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~DownloadFolder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return narrow((path / widen(name)).c_str()); }
};

TEST_F(ViewTest, DownloadsAreSavedSilentlyUnderANameNoFileAndNoDownloadUnderWayHas) {
  open();
  const DownloadFolder folder;
  // The temporary stream is closed at the end of the statement, so the file is on disk with its
  // content before the first download asks for the same name.
  std::ofstream(folder.path / "report.pdf") << "kept";
  auto& webview = *engine_.webview;

  // The engine proposes report.pdf, which exists on disk, so the first download gets "report
  // (1).pdf". It writes no file here, so the second can only get "report (2).pdf" if the view
  // remembers the names of running downloads itself.
  const auto first = webview.start_download(folder.file("report.pdf"));
  EXPECT_TRUE(first->handled) << "the engine's download dialog must stay hidden";
  EXPECT_FALSE(first->cancelled);
  EXPECT_EQ(first->result_path, folder.file("report (1).pdf"));
  // Under way, the name is taken although no file has it yet.
  const auto second = webview.start_download(folder.file("report.pdf"));
  EXPECT_EQ(second->result_path, folder.file("report (2).pdf"));
  // Once a download is over (here interrupted, leaving no file), its name is free again.
  first->finish(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED);
  const auto third = webview.start_download(folder.file("report.pdf"));
  EXPECT_EQ(third->result_path, folder.file("report (1).pdf"));
  // A name that would mean the folder itself.
  const auto dots = webview.start_download(folder.file(".."));
  EXPECT_EQ(dots->result_path, folder.file("download"));
  // The file that was there first must still hold its own text after all the downloads.
  std::ifstream kept(folder.path / "report.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

// --- page-load notices -----------------------------------------------------------------------------------------

TEST_F(ViewTest, OneFinishedNoticePerCompletedNavigationOkOrFailed) {
  open();
  auto& webview = *engine_.webview;
  // The second argument marks the content as an error page. Navigation 1 gives started and
  // finished, 2 and 3 only finished, and 4 again both: six notices in all. An error page must not
  // count as a started page, or a failed load would look like a real one.
  webview.load_content(1, false);
  webview.complete_navigation(1, true);
  // A failed navigation: the engine shows its error page, then completes the navigation once.
  webview.load_content(2, true);
  webview.complete_navigation(2, false);
  // A navigation that fails before any content (host not found).
  webview.complete_navigation(3, false);
  // A reload.
  webview.load_content(4, false);
  webview.complete_navigation(4, true);
  EXPECT_EQ(load_kinds(),
            (std::vector<PageLoadKind>{PageLoadKind::started, PageLoadKind::finished, PageLoadKind::finished,
                                       PageLoadKind::finished, PageLoadKind::started, PageLoadKind::finished}));
  for (const auto& load : loads_) {
    EXPECT_EQ(load.window_label, "main");
    EXPECT_EQ(load.url, kStartUrl);
  }
}

TEST_F(ViewTest, ARepeatedCompletionOfTheSameNavigationGivesNoSecondNotice) {
  open();
  // Notices are told apart by the navigation's id: the two completions of 7 count once and that of
  // 8 counts again, which makes two. The differing outcome of 8 plays no part.
  engine_.webview->complete_navigation(7, false);
  engine_.webview->complete_navigation(7, false);
  engine_.webview->complete_navigation(8, true);
  EXPECT_EQ(load_kinds(), (std::vector<PageLoadKind>{PageLoadKind::finished, PageLoadKind::finished}));
}

// --- page calls ------------------------------------------------------------------------------------------------

TEST_F(ViewTest, ACallOfTheSitesTopDocumentIsDispatchedAndAnsweredToThatDocument) {
  open();
  // Id 5 and document "d-7" differ from the helper's defaults, so the reply can only match if it
  // takes both from this call. The page needs them to pair the answer with its request.
  engine_.webview->post_from_page(kStartUrl, call_message("bench_report", R"({"data":"first-paint 812"})", 5, "d-7"));
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(dispatched_[0].command, "bench_report");
  EXPECT_EQ(std::get<nlohmann::json>(dispatched_[0].arguments), nlohmann::json({{"data", "first-paint 812"}}));
  ASSERT_EQ(engine_.webview->posted.size(), 1u);
  EXPECT_EQ(reply(engine_.webview->posted[0]),
            nlohmann::json({{"kind", "ervo-reply"},
                            {"document", "d-7"},
                            {"id", 5},
                            {"ok", true},
                            {"value", {{"command", "bench_report"}, {"window", "main"}, {"n", 1.5}}}}));
}

TEST_F(ViewTest, RawBytesReachTheGateByteForByteIncludingZero) {
  open();
  // The values sit at the edges where text handling would do harm: zero at both ends, 0x7f and
  // 0x80 on either side of the ASCII limit, and 0xff as the highest byte.
  const framework::RawBody bytes = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x00};
  engine_.webview->post_from_page(kStartUrl, bytes_message(bytes));
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(std::get<framework::RawBody>(dispatched_[0].arguments), bytes);
}

TEST_F(ViewTest, LoneSurrogatesInNameAndTextArriveAsReplacementCharacters) {
  open();
  // The header as the engine would give it for the name "bench_report" + U+D800 (JSON escapes it), and data that
  // holds a lone surrogate escaped by JSON.stringify.
  engine_.webview->post_from_page(
      kStartUrl, call_header("bench_report", 1, "doc-1", kKey, false) + "\n" + R"({"data":"x\ud800y"})");
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(std::get<nlohmann::json>(dispatched_[0].arguments)["data"], "x\xEF\xBF\xBDy");
}

struct RefusedCall {
  const char* name;
  const char* source;  // the address the engine stamps on the message
  const char* command;
};

class RefusedCallTest : public ViewTest, public ::testing::WithParamInterface<RefusedCall> {};

TEST_P(RefusedCallTest, IsAnsweredWithTheAclMessageAndRunsNothing) {
  open();
  // Key, shape and arguments are those of a valid call, so only the source address or the command
  // name can cause the refusal. Unlike a call with a bad key, it is answered, so the page's
  // request does not stay open.
  engine_.webview->post_from_page(GetParam().source, call_message(GetParam().command, R"({"data":"x"})", 3));
  EXPECT_TRUE(dispatched_.empty());
  ASSERT_EQ(engine_.webview->posted.size(), 1u);
  EXPECT_EQ(reply(engine_.webview->posted[0]),
            nlohmann::json({{"kind", "ervo-reply"},
                            {"document", "doc-1"},
                            {"id", 3},
                            {"ok", false},
                            {"message", std::string("Command ") + GetParam().command + " not allowed by ACL"}}));
}

// The first four rows change the origin by host, subdomain, scheme or port, which shows that all
// of these count. The last two keep the right address and change the command; names are compared
// with their case, and the message repeats the name as it was sent. Each row's name becomes part
// of the test's name, so it may hold letters and digits but no spaces.
INSTANTIATE_TEST_SUITE_P(Gate, RefusedCallTest,
                         ::testing::Values(RefusedCall{"OtherSite", "https://other.test/studio", "bench_report"},
                                           RefusedCall{"Subdomain", "https://sub.studio.test/", "open_external"},
                                           RefusedCall{"PlainHttp", "http://studio.test/studio", "bench_report"},
                                           RefusedCall{"OtherPort", "https://studio.test:8443/studio", "bench_report"},
                                           RefusedCall{"NameInOtherCase", kStartUrl, "Bench_Report"},
                                           RefusedCall{"UpdaterPlugin", kStartUrl, "plugin:updater|check"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ViewTest, ALocalPageMayCall) {
  open();
  // Admitted because SetUp lists ervo and localhost among the bridge's local origins.
  engine_.webview->post_from_page("ervo://localhost/index.html", call_message("bench_report", R"({"data":"x"})"));
  EXPECT_EQ(dispatched_.size(), 1u);
}

TEST_F(ViewTest, ASubframeOfTheSiteIsRefusedUnanswered) {
  open();
  const auto frame = engine_.webview->create_frame("inner");
  // This call has the site's own address and a valid key, so it is the frame it comes from that
  // has it refused. Answers to a frame and to the top document are recorded separately, and both
  // must stay empty.
  frame->post_from_page(kStartUrl, call_message("bench_report", R"({"data":"x"})"));
  frame->post_from_page("https://other.test/", call_message("bench_report", R"({"data":"x"})"));
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_TRUE(frame->posted.empty());
  EXPECT_TRUE(engine_.webview->posted.empty());
}

TEST_F(ViewTest, ADestroyedFrameIsLetGo) {
  open();
  const auto frame = engine_.webview->create_frame("inner");
  // Both subscriptions must go, that for the frame's messages and that for its destruction, the
  // latter while its own event is being handled.
  frame->destroy();
  EXPECT_TRUE(frame->web_message_received.removed);
  EXPECT_TRUE(frame->destroyed.removed);
}

TEST_F(ViewTest, WithoutFrameEventsTheViewStillWorks) {
  // Set before open(), because the view subscribes to its events during creation.
  engine_.webview->supports_frames = false;
  open();
  for (const auto& call : engine_.record->calls) EXPECT_NE(call, "add_FrameCreated");
  engine_.webview->post_from_page(kStartUrl, call_message("bench_report", R"({"data":"x"})"));
  EXPECT_EQ(dispatched_.size(), 1u);
}

// The navigation race: the engine stamps each message with the address of the document that posted it, which is
// what the gate judges, whatever the view shows by then.
struct RaceCase {
  const char* name;
  const char* stamped;      // the sending document's address
  const char* view_source;  // where the view has moved on to
  bool admitted;
};

class NavigationRaceTest : public ViewTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(NavigationRaceTest, TheCallIsJudgedByTheAddressOfItsDocument) {
  open();
  // Only the reported address changes here and no new document is loaded, so a reply is still
  // posted in both cases. If the gate asked the view for its address instead of using the stamped
  // one, both results would be reversed.
  engine_.webview->source = GetParam().view_source;
  engine_.webview->post_from_page(GetParam().stamped, call_message("bench_report", R"({"data":"x"})"));
  EXPECT_EQ(dispatched_.size(), GetParam().admitted ? 1u : 0u);
  ASSERT_EQ(engine_.webview->posted.size(), 1u);
  EXPECT_EQ(reply(engine_.webview->posted[0])["ok"], GetParam().admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Gate, NavigationRaceTest,
    ::testing::Values(RaceCase{"SiteLeavingForAnotherSite", kStartUrl, "https://other.test/", true},
                      RaceCase{"OtherSiteLeavingForTheSite", "https://other.test/", kStartUrl, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ViewTest, AnAnswerAfterTheDocumentWasReplacedIsNotPosted) {
  hold_answers_ = true;
  open();
  engine_.webview->post_from_page(kStartUrl, call_message("bench_report", R"({"data":"x"})", 1));
  engine_.webview->post_from_page(kStartUrl, call_message("bench_report", R"({"data":"y"})", 2));
  ASSERT_EQ(held_.size(), 2u);
  held_[0].respond({});
  // Content of a new navigation replaces the document that made both calls. The first was answered
  // before that and is posted; the second comes too late, and its answer must not reach a page
  // that never asked.
  engine_.webview->load_content(9, false);  // the next document
  held_[1].respond({});
  ASSERT_EQ(engine_.webview->posted.size(), 1u);
  EXPECT_EQ(reply(engine_.webview->posted[0])["id"], 1);
}

TEST_F(ViewTest, AnAnswerAfterTheViewIsGoneIsDropped) {
  hold_answers_ = true;
  open();
  engine_.webview->post_from_page(kStartUrl, call_message("bench_report", R"({"data":"x"})"));
  ASSERT_EQ(held_.size(), 1u);
  view_.reset();
  // The responder still returns true with the view gone, so true does not mean that the page
  // received the answer. The responder outlives the view and must not reach into it.
  EXPECT_TRUE(held_[0].respond({}));
  EXPECT_TRUE(engine_.webview->posted.empty());
}

TEST_F(ViewTest, KeyChecksComeFirst) {
  open();
  engine_.webview->post_from_page(kStartUrl, call_message("bench_report", "{}", 1, "d", std::nullopt));
  EXPECT_TRUE(diagnostics_.empty()) << "a missing key ends the call silently";
  // A wrong key, unlike a missing one, is reported with one diagnostic line. Searching it for
  // "wrong-key" finds either half of the sent key, so a partly shortened key would be noticed too.
  engine_.webview->post_from_page(kStartUrl, call_message("bench_report", "{}", 2, "d", "wrong-key-wrong-key!"));
  ASSERT_EQ(diagnostics_.size(), 1u);
  EXPECT_EQ(diagnostics_[0].find("wrong-key"), std::string::npos) << "the report must not show the key";
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_TRUE(engine_.webview->posted.empty());
}

TEST_F(ViewTest, MessagesOfAnotherShapeAreDroppedUnanswered) {
  open();
  const std::string payload = "\n{\"data\":\"x\"}";
  const nlohmann::json header = nlohmann::json::parse(call_header("bench_report", 1, "doc-1", kKey, false));
  // Changes one member of a header that is otherwise valid, so each message made with it can be
  // dropped for one reason only.
  auto changed = [&](const char* member, nlohmann::json value) {
    nlohmann::json copy = header;
    copy[member] = std::move(value);
    return copy.dump() + payload;
  };
  nlohmann::json without_id = header;
  without_id.erase("id");
  // Ids must be whole numbers from 1 up to what JavaScript holds exactly: 9007199254740992 is 2 to
  // the power of 53, one above its largest safe integer. The key is right wherever a header is
  // complete, so the empty diagnostics show that the shape, not the key, ends these calls.
  const std::vector<PageMessage> messages = {
      PageMessage::json(nlohmann::json{{"kind", "ervo-call"}}.dump()),  // an object, not the script's string
      PageMessage::json("42"),
      "no header line",
      "not json" + payload,
      "[1,2]" + payload,
      changed("kind", "ervo-reply"),
      changed("id", 0),
      changed("id", -1),
      changed("id", 1.5),
      changed("id", 9007199254740992ULL),
      changed("command", 7),
      changed("hasKey", "yes"),
      changed("document", nullptr),
      without_id.dump() + payload,
      call_header("bench_report", 1, "doc-1", kKey, true) + "\nA",  // U+0041 stands for no byte
  };
  for (const PageMessage& message : messages) engine_.webview->post_from_page(kStartUrl, message);
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_TRUE(engine_.webview->posted.empty());
  EXPECT_TRUE(diagnostics_.empty());
}

TEST_F(ViewTest, ArgumentsThatDoNotParseReachTheGateAsNull) {
  open();
  // The header is valid and only the payload is broken, so the call is not dropped like those
  // above. It passes the gate and the command sees null, which it has to tell apart from an
  // object.
  engine_.webview->post_from_page(kStartUrl, call_message("bench_report", "{not json"));
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_TRUE(std::get<nlohmann::json>(dispatched_[0].arguments).is_null());
}

// --- local origin ----------------------------------------------------------------------------------------------

std::string fallback_page() {
  // Binary mode keeps line ends as they are in the file; text mode on Windows would turn CR LF
  // into LF and the comparison with the served body could fail. A file that cannot be opened gives
  // an empty text, which the test below rejects.
  std::ifstream file(ERVO_FALLBACK_PAGE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class LocalOriginTest : public ViewTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LocalOriginTest, EveryPathAnswersWithTheFallbackPageAsHtml) {
  open();
  const auto answer = engine_.webview->request_resource(GetParam());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers, "Content-Type: text/html");
  EXPECT_EQ(answer->headers.find("Content-Security-Policy"), std::string::npos);
  const std::string expected = fallback_page();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(answer->body, expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, LocalOriginTest,
                         ::testing::Values("ervo://localhost", "ervo://localhost/", "ervo://localhost/index.html",
                                           "ervo://localhost/index", "ervo://localhost/index/",
                                           "ervo://localhost/no/such/page", "ervo://localhost/%69ndex.html",
                                           "ervo://localhost/%FF%FE", "ervo://localhost/?q=1#top",
                                           "ervo://localhost/index.html?x"));

TEST_F(ViewTest, RequestsOutsideTheLocalOriginAreLeftToTheEngine) {
  open();
  // Near misses of the local origin: "localhostile" begins like the right host, so a plain prefix
  // comparison would take it, the next has a port, and "ervo:x" has no host at all.
  for (const char* uri : {"https://studio.test/studio", "ervo://localhostile/", "ervo://localhost:81/", "ervo:x"}) {
    const auto answer = engine_.webview->request_resource(uri);
    EXPECT_FALSE(answer.has_value()) << uri;
  }
}

TEST_F(ViewTest, WithoutAPageStoreTheLocalOriginAnswersNotFound) {
  ViewSetup no_store = setup();
  no_store.page_store = nullptr;
  auto created = create(std::move(no_store));
  ASSERT_TRUE(created);
  // The address still belongs to the local origin, so the view answers with an empty 404 itself
  // instead of leaving the request to the engine.
  const auto answer = engine_.webview->request_resource("ervo://localhost/");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_TRUE(answer->body.empty());
}

// --- the engine's prompts --------------------------------------------------------------------------------------

TEST_F(ViewTest, PopupsOpenNoWindowAndPermissionsAreDenied) {
  open();
  EXPECT_TRUE(engine_.webview->open_window("https://other.test/popup"));
  // DENY has to be set explicitly, since WebView2's default state lets the engine ask the user.
  EXPECT_EQ(engine_.webview->request_permission(), COREWEBVIEW2_PERMISSION_STATE_DENY);
}

}  // namespace
}  // namespace ervo::webview2_test
