// The bridge's gate: invoke key, frame, origin, the ACL refusal and the routing to the command handler and plug-ins.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/bridge/bridge.hpp"
#include "framework/bridge/permissions.hpp"

namespace {

using namespace ervo::framework;
using namespace ervo::framework::bridge;

// The wrong-key test derives its cases from this value: one differs only in the last character,
// another appends one, so keys of equal and of greater length are both tried.
const std::string kKey = "rG4#b8w!Qz0[5^xk.Lm2";
const std::string kSitePage = "https://studio.example/studio";

// The lambda captures its own copy of the text, so the pattern keeps working after the parameter
// is gone.
CompiledPattern exact(std::string text) {
  return CompiledPattern{text, [text](std::string_view subject) { return subject == text; }};
}
CompiledPattern starts_with(std::string text) {
  return CompiledPattern{text, [text](std::string_view subject) { return subject.starts_with(text); }};
}

// Grants for the window "main": local and remote pages under https://studio.example/ may call the listed names.
std::shared_ptr<PermissionGrants> grants_for(const std::vector<std::string>& commands) {
  auto grants = std::make_shared<PermissionGrants>();
  for (const std::string& command : commands) {
    // Each command gets two entries. This one covers local pages and has no address pattern; the
    // next covers remote pages and needs one. A name listed twice would simply get four entries.
    grants->allowed[command].push_back(GrantEntry{ExecutionContext{true, std::nullopt}, {exact("main")}, {}, {}});
    grants->allowed[command].push_back(
        GrantEntry{ExecutionContext{false, starts_with("https://studio.example/")}, {exact("main")}, {}, {}});
  }
  return grants;
}

class RecordingPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  ervo::Status initialize(const nlohmann::json&) override { return {}; }
  bool handle_call(PageCall call) override {
    // Recording comes before the decision, so a declined command shows up as well:
    // "plugin:updater|nope" leaves "nope" here, which also proves that the prefix is gone by the
    // time the plug-in gets the call.
    commands.push_back(call.command);
    if (call.command != "check") return false;
    // Whoever returns true must have answered. Returning false leaves the responder unused, and
    // the bridge then answers "Command nope not found" itself.
    call.responder.respond({});
    return true;
  }
  std::vector<std::string> commands;
};

// Builds a real Bridge whose callbacks write into this object's lists, so a test can compare what
// was answered with what actually ran. The callbacks hold `this`, so a Gate has to stay where it
// was constructed; the tests keep it as a local variable.
struct Gate {
  std::vector<std::string> handled;
  std::vector<std::string> diagnostics;
  std::shared_ptr<RecordingPlugin> plugin = std::make_shared<RecordingPlugin>();
  // Declared last and therefore destroyed first, while the lists and the plug-in that its
  // callbacks use still exist.
  std::unique_ptr<Bridge> bridge;

  explicit Gate(const std::vector<std::string>& granted) {
    BridgeSetup setup;
    setup.invoke_key = kKey;
    setup.grants = grants_for(granted);
    setup.local_origins = {{"ervo", "localhost"}};
    setup.command_handler = [this](PageCall call) {
      handled.push_back(call.command);
      // Any other name is recorded but declined, which is how "Known" ends in "Command Known not
      // found".
      if (call.command != "known") return false;
      call.responder.respond({});
      return true;
    };
    setup.find_plugin = [this](std::string_view name) -> std::shared_ptr<Plugin> {
      // A null pointer means that there is no such plug-in: "plugin:window|close" asks for
      // "window" and gets "plugin window not found".
      return name == "updater" ? plugin : nullptr;
    };
    setup.write_diagnostic_line = [this](std::string_view line) { diagnostics.emplace_back(line); };
    bridge = std::make_unique<Bridge>(std::move(setup));
  }

  struct Answer {
    int count = 0;
    std::optional<CommandResult> result;
  };

  // The responder writes into a local variable by reference, so the answer has to arrive before
  // handle_call returns; the handlers above respond at once. Counting the answers makes both a
  // missing and a doubled one visible, which the result alone would not.
  Answer call(IncomingCall incoming) {
    Answer answer;
    bridge->handle_call(std::move(incoming), Responder([&](const CommandResult& result) {
                          ++answer.count;
                          answer.result = result;
                        }));
    return answer;
  }
};

// Builds a call that passes every check when its command is granted. Tests then spoil a single
// field, so that the outcome can be traced to that field alone.
IncomingCall site_call(std::string command, std::string address = kSitePage) {
  IncomingCall call;
  call.has_invoke_key = true;
  call.invoke_key = kKey;
  call.command = std::move(command);
  call.arguments = nlohmann::json::object();
  call.window_label = "main";
  call.webview_label = "main";
  call.page_address = std::move(address);
  call.from_main_frame = true;
  return call;
}

TEST(BridgeGate, MissingKeyGoesNoFurtherSilently) {
  Gate gate({"known"});
  IncomingCall call = site_call("known");
  call.has_invoke_key = false;
  // The flag marks the key as absent. An empty key with the flag still set is a different case: it
  // counts as a wrong key and is reported, as the next test shows.
  call.invoke_key.clear();
  const auto answer = gate.call(call);
  EXPECT_EQ(answer.count, 0);
  EXPECT_TRUE(gate.handled.empty());
  EXPECT_TRUE(gate.diagnostics.empty());
}

TEST(BridgeGate, WrongKeyIsNotAnsweredAndReportedOnceWithoutKeys) {
  Gate gate({"known"});
  for (const std::string& wrong : {std::string(""), std::string("rG4#b8w!Qz0[5^xk.Lm3"), kKey + "x"}) {
    // Cleared for each key so that the count of one below belongs to this key alone.
    gate.diagnostics.clear();
    IncomingCall call = site_call("known");
    call.invoke_key = wrong;
    const auto answer = gate.call(call);
    EXPECT_EQ(answer.count, 0);
    EXPECT_TRUE(gate.handled.empty());
    ASSERT_EQ(gate.diagnostics.size(), 1u);
    EXPECT_EQ(gate.diagnostics[0].find(kKey), std::string::npos);
    // Searching for an empty string succeeds at position 0 in any text, so the check would fail
    // for the empty key.
    if (!wrong.empty()) {
      EXPECT_EQ(gate.diagnostics[0].find(wrong), std::string::npos);
    }
  }
}

TEST(BridgeGate, SubframeCallsAreNotAnswered) {
  Gate gate({"known"});
  IncomingCall call = site_call("known");
  // Key, origin and grant all stay valid here, so the silence is due to the frame.
  call.from_main_frame = false;
  EXPECT_EQ(gate.call(call).count, 0);
  EXPECT_TRUE(gate.handled.empty());
}

// The two "saw" lists are compared as a whole, so an empty one asserts that the call never got
// that far. A refused command must leave both empty.
struct RouteCase {
  const char* name;
  std::vector<std::string> granted;
  std::string command;
  std::string address;
  std::optional<std::string> failure;  // nothing: success
  std::vector<std::string> handler_saw;
  std::vector<std::string> plugin_saw;
};

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, AnswersOnceWithTheExpectedResult) {
  const RouteCase& c = GetParam();
  Gate gate(c.granted);
  const auto answer = gate.call(site_call(c.command, c.address));
  // Has to stop the test on failure, because the lines below dereference the optional result.
  ASSERT_EQ(answer.count, 1);
  if (c.failure) {
    ASSERT_FALSE(*answer.result);
    EXPECT_EQ(answer.result->error(), *c.failure);
  } else {
    EXPECT_TRUE(*answer.result);
  }
  EXPECT_EQ(gate.handled, c.handler_saw);
  EXPECT_EQ(gate.plugin->commands, c.plugin_saw);
}

// The ACL compares the full name as sent: "known " with a trailing blank is refused, hence the two
// spaces in its message, and plug-in commands need a grant for the whole "plugin:updater|check".
// Names with the plug-in prefix bypass the command handler, so handler_saw is empty even when they
// succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    testing::Values(
        RouteCase{"admitted_known", {"known"}, "known", kSitePage, std::nullopt, {"known"}, {}},
        RouteCase{"admitted_unknown", {"Known"}, "Known", kSitePage, "Command Known not found", {"Known"}, {}},
        RouteCase{"not_granted", {"known"}, "other", kSitePage, "Command other not allowed by ACL", {}, {}},
        RouteCase{"name_exactly_as_sent", {"known"}, "known ", kSitePage, "Command known  not allowed by ACL", {}, {}},
        RouteCase{"other_site", {"known"}, "known", "https://other.test/", "Command known not allowed by ACL", {}, {}},
        RouteCase{"local_page", {"known"}, "known", "ervo://localhost/index.html", std::nullopt, {"known"}, {}},
        RouteCase{"local_scheme_other_host",
                  {"known"},
                  "known",
                  "ervo://elsewhere/",
                  "Command known not allowed by ACL",
                  {},
                  {}},
        RouteCase{"local_host_other_scheme",
                  {"known"},
                  "known",
                  "https://localhost/",
                  "Command known not allowed by ACL",
                  {},
                  {}},
        RouteCase{"plugin_refused_by_acl",
                  {"known"},
                  "plugin:updater|check",
                  kSitePage,
                  "Command plugin:updater|check not allowed by ACL",
                  {},
                  {}},
        RouteCase{"plugin_admitted",
                  {"plugin:updater|check"},
                  "plugin:updater|check",
                  kSitePage,
                  std::nullopt,
                  {},
                  {"check"}},
        RouteCase{"plugin_unknown_command",
                  {"plugin:updater|nope"},
                  "plugin:updater|nope",
                  kSitePage,
                  "Command nope not found",
                  {},
                  {"nope"}},
        RouteCase{"plugin_missing",
                  {"plugin:window|close"},
                  "plugin:window|close",
                  kSitePage,
                  "plugin window not found",
                  {},
                  {}}),
    [](const testing::TestParamInfo<RouteCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
