// The bridge's gate: invoke key, frame, origin, the ACL refusal and the routing to the command handler and plug-ins.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/permissions.hpp"

namespace {

using namespace ervo::framework;
using namespace ervo::framework::bridge;

// Sends hand-made calls through a real Bridge and records how far each one gets. Gate wires the
// bridge to a recording command handler, plug-in, argument parser and diagnostic writer, with
// grants built by grants_for. site_call makes a call that passes every check, and most tests spoil
// one property of it, so that a refusal can have one cause only. The evidence is the number of
// answers, their result, and what the recorders hold afterwards.
const std::string kKey = "rG4#b8w!Qz0[5^xk.Lm2";
// Not one of the local origins set in Gate, so calls from this page are admitted through the
// remote grant entry alone.
const std::string kSitePage = "https://studio.example/studio";

// The matcher holds its own copy of the text, since it is used long after the argument is gone.
// The whole subject has to be equal, including case and spaces.
CompiledPattern exact(std::string text) {
  return CompiledPattern{text, [text](std::string_view subject) { return subject == text; }};
}
CompiledPattern starts_with(std::string text) {
  return CompiledPattern{text, [text](std::string_view subject) { return subject.starts_with(text); }};
}

// Grants for the window "main": local and remote pages under https://studio.example/ may call the listed names.
std::shared_ptr<PermissionGrants> grants_for(const std::vector<std::string>& commands) {
  auto grants = std::make_shared<PermissionGrants>();
  // Each name gets two entries, one for local pages and one for the remote site. A name that is
  // not listed has no entry at all, which is what the refusal cases rely on.
  for (const std::string& command : commands) {
    grants->allowed[command].push_back(GrantEntry{ExecutionContext{true, std::nullopt}, {exact("main")}, {}, {}});
    grants->allowed[command].push_back(
        GrantEntry{ExecutionContext{false, starts_with("https://studio.example/")}, {exact("main")}, {}, {}});
  }
  return grants;
}

// Stands in for the `updater` plug-in and knows one command, `check`. Each command is noted before
// it is decided on, so the list also shows those it turns down.
class RecordingPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  ervo::Status initialize(const nlohmann::json&) override { return {}; }
  bool handle_call(PageCall call) override {
    commands.push_back(call.command);
    // Returning false without touching the responder leaves the answer to the bridge, which then
    // reports `Command nope not found`.
    if (call.command != "check") return false;
    call.responder.respond({});
    return true;
  }
  std::vector<std::string> commands;
};

// A bridge with all its surroundings recorded. The callbacks hold `this`, so a Gate has to stay
// where it was built: after a move they would still write into the old object.
struct Gate {
  std::vector<std::string> handled;
  std::vector<std::string> diagnostics;
  std::shared_ptr<RecordingPlugin> plugin = std::make_shared<RecordingPlugin>();
  std::unique_ptr<Bridge> bridge;

  // What the handler and the plug-in were given as arguments, and how often the payload was parsed.
  std::vector<CallArguments> arguments_seen;
  int parses = 0;

  explicit Gate(const std::vector<std::string>& granted) {
    BridgeSetup setup;
    // Counts and then hands over to the real parser, so the handler sees genuine arguments while
    // the tests can tell whether parsing took place.
    setup.parse_arguments = [this](const CallPayload& payload) {
      ++parses;
      return parse_call_arguments(payload);
    };
    setup.invoke_key = kKey;
    setup.grants = grants_for(granted);
    setup.local_origins = {{"ervo", "localhost"}};
    // Knows the command `known` only. For anything else it returns false and leaves the responder
    // unused, which the bridge turns into a `not found` answer. The name is noted first, so
    // `handled` lists every call that got this far.
    setup.command_handler = [this](PageCall call) {
      handled.push_back(call.command);
      arguments_seen.push_back(call.arguments);
      if (call.command != "known") return false;
      call.responder.respond({});
      return true;
    };
    // A null pointer means that there is no such plug-in, and the bridge answers with `plugin
    // window not found` or the like.
    setup.find_plugin = [this](std::string_view name) -> std::shared_ptr<Plugin> {
      return name == "updater" ? plugin : nullptr;
    };
    setup.write_diagnostic_line = [this](std::string_view line) { diagnostics.emplace_back(line); };
    bridge = std::make_unique<Bridge>(std::move(setup));
  }

  // The count tells an unanswered call (0) from one answered twice (2), which the result alone
  // could not show.
  struct Answer {
    int count = 0;
    std::optional<CommandResult> result;
  };

  Answer call(IncomingCall incoming) {
    Answer answer;
    // The responder writes into the local `answer`, so it has to be used before this method
    // returns. That holds here because the handler and the plug-in answer at once; one that
    // answered later would write into a dead object.
    bridge->handle_call(std::move(incoming), Responder([&](const CommandResult& result) {
                          ++answer.count;
                          answer.result = result;
                        }));
    return answer;
  }
};

// A call that is admitted as it stands if its command is granted: right key, main frame, window
// `main`, site page. Tests change single fields to see which check stops it.
IncomingCall site_call(std::string command, std::string address = kSitePage) {
  IncomingCall call;
  call.has_invoke_key = true;
  call.invoke_key = kKey;
  call.command = std::move(command);
  call.payload = CallPayload::json_text("{}");
  call.window_label = "main";
  call.webview_label = "main";
  call.page_address = std::move(address);
  call.from_main_frame = true;
  return call;
}

TEST(BridgeGate, MissingKeyGoesNoFurtherSilently) {
  Gate gate({"known"});
  IncomingCall call = site_call("known");
  // The flag says that no key came at all, which differs from an empty key: that one counts as
  // wrong and is reported.
  call.has_invoke_key = false;
  call.invoke_key.clear();
  const auto answer = gate.call(call);
  EXPECT_EQ(answer.count, 0);
  EXPECT_TRUE(gate.handled.empty());
  // No diagnostic line either, unlike a wrong key, which leaves exactly one.
  EXPECT_TRUE(gate.diagnostics.empty());
}

TEST(BridgeGate, WrongKeyIsNotAnsweredAndReportedOnceWithoutKeys) {
  Gate gate({"known"});
  // An empty key, one of the right length that differs in its last character, and the right key
  // with one more character. Comparing only a prefix or the length would let one of them through.
  for (const std::string& wrong : {std::string(""), std::string("rG4#b8w!Qz0[5^xk.Lm3"), kKey + "x"}) {
    gate.diagnostics.clear();
    IncomingCall call = site_call("known");
    call.invoke_key = wrong;
    const auto answer = gate.call(call);
    EXPECT_EQ(answer.count, 0);
    EXPECT_TRUE(gate.handled.empty());
    ASSERT_EQ(gate.diagnostics.size(), 1u);
    // The line must repeat neither the real key nor the one that was sent.
    EXPECT_EQ(gate.diagnostics[0].find(kKey), std::string::npos);
    // Searching for an empty text succeeds at position 0 in any line, so the check makes sense
    // only for a key with characters.
    if (!wrong.empty()) {
      EXPECT_EQ(gate.diagnostics[0].find(wrong), std::string::npos);
    }
  }
}

TEST(BridgeGate, SubframeCallsAreNotAnswered) {
  Gate gate({"known"});
  IncomingCall call = site_call("known");
  // Key, page, window and command are all right, so only the frame can be the cause.
  call.from_main_frame = false;
  EXPECT_EQ(gate.call(call).count, 0);
  EXPECT_TRUE(gate.handled.empty());
}

// One call with its expected answer and route. The two lists tell who was reached: both are empty
// when the ACL refused, and at most one is filled when it did not.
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
  // Has to stop the test on failure, because without an answer there is no result to look into
  // below.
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

// The ACL sees the full name as sent, while the plug-in gets only the part after the bar:
// `plugin:updater|check` is granted, `check` arrives. `Known` is granted but foreign to the
// handler, so its answer is `not found` and not a refusal. The trailing space of `known ` is kept,
// hence two spaces in its message. Case names become part of the test names, so they must be
// unique and made of letters, digits and underscores.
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

// A refused call must cost no parsing, whatever its payload: the parser runs for admitted calls only, once.
TEST(BridgeGate, ParsesThePayloadOfAdmittedCallsOnly) {
  // Large enough that a parse would show in a profile, small enough for a unit test.
  std::string huge = "[";
  for (int i = 0; i < 100000; ++i) huge += "{},";
  // The last element comes without a comma, so the text is valid JSON: 100001 empty objects in
  // 300004 characters.
  huge += "{}]";
  // `answers` separates two kinds of refusal: calls stopped at the key or the frame get none,
  // calls refused by the ACL get one. `parses` must be 0 for both.
  struct Case {
    const char* name;
    std::function<void(IncomingCall&)> change;
    int answers;
    int parses;
  };
  // The first case is the control: it shows that the counter does move when a call is admitted.
  // The others each break one condition and leave the large payload as it is.
  const std::vector<Case> cases = {
      {"admitted", [](IncomingCall&) {}, 1, 1},
      {"missing_key", [](IncomingCall& c) { c.has_invoke_key = false; }, 0, 0},
      {"wrong_key", [](IncomingCall& c) { c.invoke_key = "x"; }, 0, 0},
      {"subframe", [](IncomingCall& c) { c.from_main_frame = false; }, 0, 0},
      {"not_granted", [](IncomingCall& c) { c.command = "other"; }, 1, 0},
      {"other_site", [](IncomingCall& c) { c.page_address = "https://other.test/"; }, 1, 0},
      {"other_window", [](IncomingCall& c) { c.window_label = c.webview_label = "popup"; }, 1, 0},
      {"plugin_refused", [](IncomingCall& c) { c.command = "plugin:updater|check"; }, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each case, so the parse count starts from 0.
    Gate gate({"known"});
    IncomingCall call = site_call("known");
    call.payload = CallPayload::json_text(huge);
    c.change(call);
    EXPECT_EQ(gate.call(std::move(call)).count, c.answers);
    EXPECT_EQ(gate.parses, c.parses);
  }
}

TEST(BridgeGate, HandsTheParsedArgumentsOfAnAdmittedCall) {
  Gate gate({"known"});
  IncomingCall call = site_call("known");
  // In the raw string, the lone surrogate is still a JSON escape of six plain characters. It
  // becomes a character only in the parser, which puts U+FFFD (EF BF BD) in its place.
  call.payload = CallPayload::json_text(R"({"data":"x\ud800y"})");
  ASSERT_EQ(gate.call(std::move(call)).count, 1);
  ASSERT_EQ(gate.arguments_seen.size(), 1u);
  EXPECT_EQ(std::get<nlohmann::json>(gate.arguments_seen[0]), (nlohmann::json{{"data", "x\xEF\xBF\xBDy"}}));

  IncomingCall bytes = site_call("known");
  // 0 and 255 would not survive being treated as text; raw bytes must reach the handler unchanged
  // and as the other kind of argument.
  bytes.payload = CallPayload::raw_bytes({0, 255});
  ASSERT_EQ(gate.call(std::move(bytes)).count, 1);
  EXPECT_EQ(std::get<RawBody>(gate.arguments_seen[1]), (RawBody{0, 255}));
}

// Names are compared and echoed as converted: an ill-formed sequence (a lone surrogate as CESU-8, a cut sequence)
// never matches a granted name by being cut, and comes back with U+FFFD in its place.
TEST(BridgeGate, IllFormedNamesAreComparedAndEchoedWithReplacementCharacters) {
  // ED A0 80 yields three replacement characters, one per byte, because A0 may not follow ED in
  // UTF-8. C3 lacks its second byte and yields one. The third name is well formed: its zero byte
  // stays and must not end the name early at `known`, hence the explicit length of 7.
  const struct {
    std::string sent;
    std::string echoed;
  } cases[] = {
      {"known\xED\xA0\x80", "known\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"known\xC3", "known\xEF\xBF\xBD"},
      {std::string("known\0x", 7), std::string("known\0x", 7)},
  };
  for (const auto& c : cases) {
    Gate gate({"known"});
    const auto answer = gate.call(site_call(c.sent));
    ASSERT_EQ(answer.count, 1);
    ASSERT_FALSE(*answer.result);
    EXPECT_EQ(answer.result->error(), "Command " + c.echoed + " not allowed by ACL");
    EXPECT_TRUE(gate.handled.empty());
  }
  // The other direction: a grant that itself contains U+FFFD matches the converted name, and the
  // handler gets that converted form, not the byte that was sent.
  Gate granted({"known\xEF\xBF\xBD"});
  EXPECT_EQ(granted.call(site_call("known\xED")).count, 1);
  EXPECT_EQ(granted.handled, std::vector<std::string>{"known\xEF\xBF\xBD"});
}

// Pages the backends treat as the site's (downloads): exactly those a grant admits calls from, in that window.
TEST(BridgeGate, TrustsExactlyThePagesThatMayCall) {
  Gate gate({"known"});
  // The fifth address starts with the site's host name but goes on with another domain; only the
  // slash in the granted prefix keeps it out. An empty address matches no grant.
  const struct {
    std::string window;
    std::string address;
    bool trusted;
  } cases[] = {
      {"main", kSitePage, true},
      {"main", "https://studio.example/other/path?q#f", true},
      {"main", "ervo://localhost/index.html", true},
      {"main", "https://other.test/studio", false},
      {"main", "https://studio.example.other.test/", false},
      {"main", "", false},
      {"popup", kSitePage, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate.bridge->trusts_page(c.window, c.address), c.trusted) << c.window << " " << c.address;
  }
}

// What the backends hand to the engine's side, which refuses every other call before sending it: exactly the names
// whose calls the gate would admit from that document, and nothing for a page that may call nothing.
TEST(BridgeGate, CallableCommandsAreThoseTheGateAdmits) {
  Gate gate({"known", "other"});
  using Names = std::vector<std::string>;
  // The lists are compared with their order, not only their content.
  EXPECT_EQ(gate.bridge->callable_commands("main", kSitePage), (Names{"known", "other"}));
  EXPECT_EQ(gate.bridge->callable_commands("main", "ervo://localhost/index.html"), (Names{"known", "other"}));
  EXPECT_EQ(gate.bridge->callable_commands("main", "https://other.test/studio"), Names{});
  EXPECT_EQ(gate.bridge->callable_commands("popup", kSitePage), Names{});
  for (const std::string& name : gate.bridge->callable_commands("main", kSitePage)) {
    EXPECT_EQ(gate.call(site_call(name)).count, 1) << name;
  }
}

// The transport counts refusals by what the gate returns: admitted calls (answered by a handler, or "not found")
// against refused ones (no key, wrong key, subframe, no grant).
TEST(BridgeGate, TellsWhetherACallWasAdmitted) {
  // `unknown` is granted although the handler does not know it, so it is admitted and only then
  // not found.
  Gate gate({"known", "unknown"});
  // An empty Responder is enough, as only the return value matters here. The handler still calls
  // it for `known`, so it has to bear that.
  const auto admitted = [&](IncomingCall call) { return gate.bridge->handle_call(std::move(call), Responder()); };
  EXPECT_TRUE(admitted(site_call("known")));
  EXPECT_TRUE(admitted(site_call("unknown")));
  // An ACL refusal is answered but returns false all the same: the return value means admitted,
  // not answered.
  EXPECT_FALSE(admitted(site_call("ungranted")));
  EXPECT_FALSE(admitted(site_call("known", "https://other.test/")));
  IncomingCall wrong_key = site_call("known");
  wrong_key.invoke_key = "x";
  EXPECT_FALSE(admitted(wrong_key));
  IncomingCall no_key = site_call("known");
  no_key.has_invoke_key = false;
  EXPECT_FALSE(admitted(no_key));
  IncomingCall subframe = site_call("known");
  subframe.from_main_frame = false;
  EXPECT_FALSE(admitted(subframe));
}

}  // namespace
