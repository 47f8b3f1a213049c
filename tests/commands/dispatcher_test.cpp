// The command dispatcher over the shell's command table: name matching, argument extraction rules and their
// messages, and what runs; and a command of the tests' own, without argument and with a value, through the
// application and the page bridge's gate.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "config/build_settings.hpp"
#include "config/configuration.hpp"

namespace {

using ervo::commands::CommandContext;
using ervo::framework::AppHandle;
using ervo::framework::CallArguments;
using ervo::framework::CommandResult;
using ervo::framework::PageCall;
using ervo::framework::RawBody;
using ervo::framework::Responder;
using nlohmann::json;

// What one or more dispatches left behind. `handled` is the dispatcher's return value of the last
// call, while `answers` and the lists add up when an Outcome is reused. `answers` is counted apart
// from `result` so that a call answered twice shows, and an empty `result` means that no answer
// came.
struct Outcome {
  bool handled = false;
  int answers = 0;
  std::optional<CommandResult> result;
  std::vector<std::string> report_lines;
  std::vector<std::string> opened;
  std::vector<std::string> others;  // "<name>=<argument>" for every other row of the table
};

using ervo::commands::CommandRow;
using ervo::commands::CommandTable;
using ervo::config::Callers;

ervo::config::Configuration test_configuration(std::vector<ervo::config::CommandAccess> commands) {
  // A copy of the build's settings, with the site origin fixed so that the tests know which page
  // addresses count as the site's. `commands` carries the callers of each command, from which the
  // permissions are built.
  ervo::config::BuildSettings build = ervo::config::build_settings();
  build.site_origin = "https://studio.test";
  auto configuration = ervo::config::build_configuration(ervo::config::ConfigurationInputs{build, {}, {}, commands});
  EXPECT_TRUE(configuration.has_value()) << configuration.error().message;
  return std::move(*configuration);
}

// An application's handle without a running application, for the dispatcher alone.
const AppHandle& test_app() {
  // Static, so the state is built once, on first use, and the reference handed out stays good for
  // every later test.
  static const AppHandle app(
      std::make_shared<const ervo::framework::ApplicationState>(ervo::framework::ApplicationState{
          test_configuration(ervo::commands::command_access(ervo::commands::shell_commands("https://studio.test"))),
          {"ervo-studio"},
          {}}));
  return app;
}

// The shell's table with recording handlers in place of the real ones.
CommandTable recording_table(Outcome& outcome, CommandResult open_result) {
  // Only the handlers are replaced. Names, argument keys and callers stay those of the shell's own
  // table, so the tests exercise its real matching and extraction. The handlers hold `outcome` by
  // reference, so it must outlive every call made through the returned table.
  CommandTable table = ervo::commands::shell_commands("https://studio.example");
  for (CommandRow& row : table) {
    if (row.name == "bench_report") {
      row.handler = [&outcome](const CommandContext&, std::string_view data) {
        outcome.report_lines.emplace_back(data);
        return CommandResult{};
      };
    } else if (row.name == "open_external") {
      // `open_result` is captured by copy, since the parameter is gone once the table is returned.
      // Each call then answers that same prepared result, which lets a test choose between success
      // and failure.
      row.handler = [&outcome, open_result](const CommandContext&, std::string_view url) {
        outcome.opened.emplace_back(url);
        return open_result;
      };
    } else {
      // The name is copied into the handler as its own string, so that the label does not depend
      // on the row or the loop variable.
      row.handler = [&outcome, name = std::string(row.name)](const CommandContext&, std::string_view argument) {
        outcome.others.push_back(name + "=" + std::string(argument));
        return CommandResult{};
      };
    }
  }
  return table;
}

// Dispatches one call through `table`, recording its answer in `outcome`.
void dispatch_in(const CommandTable& table, Outcome& outcome, const std::string& command, CallArguments arguments,
                 const std::string& window_label = "main") {
  // The responder writes into the caller's Outcome and counts each answer; a second answer would
  // overwrite `result` but still show in `answers`.
  Responder responder([&](const CommandResult& result) {
    ++outcome.answers;
    outcome.result = result;
  });
  outcome.handled = ervo::commands::dispatch_command(
      table, PageCall{command, std::move(arguments), responder, window_label}, test_app());
}

// One call on a fresh table and a fresh Outcome, so nothing carries over between cases. The
// outcome is made before the table because the table's handlers refer to it. `open_result` matters
// only to `open_external`; its default is a success without a value.
Outcome dispatch(const std::string& command, CallArguments arguments, CommandResult open_result = {}) {
  Outcome outcome;
  const CommandTable table = recording_table(outcome, std::move(open_result));
  dispatch_in(table, outcome, command, std::move(arguments));
  return outcome;
}

// Throws on malformed text, so a mistyped case cannot pass for a null or empty argument.
json parse(const char* text) { return json::parse(text); }

// `arguments` holds either parsed JSON or a raw body, as a page call does. `message` is the whole
// error text, compared byte for byte.
struct ArgumentErrorCase {
  const char* name;
  std::string command;
  CallArguments arguments;
  std::string message;
};

class ArgumentErrors : public testing::TestWithParam<ArgumentErrorCase> {};

// A bad argument still counts as handled: the name matched a row, so the caller gets exactly one
// answer, an error, and no handler runs. The two assertions come before error() is read, because
// one answer means `result` is set, and only a failed result has an error.
TEST_P(ArgumentErrors, AnswerTheMessageAndRunNothing) {
  const ArgumentErrorCase& c = GetParam();
  const Outcome outcome = dispatch(c.command, c.arguments);
  EXPECT_TRUE(outcome.handled);
  ASSERT_EQ(outcome.answers, 1);
  ASSERT_FALSE(*outcome.result);
  EXPECT_EQ(outcome.result->error(), c.message);
  EXPECT_TRUE(outcome.report_lines.empty());
  EXPECT_TRUE(outcome.opened.empty());
  EXPECT_TRUE(outcome.others.empty());
}

// The common start of the messages names the key and the command; the cases add the reason. An
// argument of 5 gives this prefix followed by "invalid type: integer `5`, expected a string".
const std::string kBenchPrefix = "invalid args `data` for command `bench_report`: ";
const std::string kOpenPrefix = "invalid args `url` for command `open_external`: ";

// Two kinds of failure are told apart. The key is missing when the arguments are no object or lack
// that exact spelling, so `Data` does not serve for `data`. A key that is present with another
// type, null included, is an invalid type. 18446744073709551615 is the largest unsigned 64-bit
// value and still an integer; one more is parsed as floating point and is reported so. Floating
// point values print in short form: 2.0 as `2`, 1e300 as `1e+300`.
INSTANTIATE_TEST_SUITE_P(
    Messages, ArgumentErrors,
    testing::Values(
        ArgumentErrorCase{"bench_missing_key", "bench_report", parse("{}"),
                          kBenchPrefix + "command bench_report missing required key data"},
        ArgumentErrorCase{"bench_key_case", "bench_report", parse(R"({"Data":"x"})"),
                          kBenchPrefix + "command bench_report missing required key data"},
        ArgumentErrorCase{"bench_not_object", "bench_report", parse(R"(["data"])"),
                          kBenchPrefix + "command bench_report missing required key data"},
        ArgumentErrorCase{"bench_null_arguments", "bench_report", parse("null"),
                          kBenchPrefix + "command bench_report missing required key data"},
        ArgumentErrorCase{"bench_string_arguments", "bench_report", parse(R"("data")"),
                          kBenchPrefix + "command bench_report missing required key data"},
        ArgumentErrorCase{"bench_integer", "bench_report", parse(R"({"data":5})"),
                          kBenchPrefix + "invalid type: integer `5`, expected a string"},
        ArgumentErrorCase{"bench_negative_integer", "bench_report", parse(R"({"data":-9223372036854775808})"),
                          kBenchPrefix + "invalid type: integer `-9223372036854775808`, expected a string"},
        ArgumentErrorCase{"bench_u64_max", "bench_report", parse(R"({"data":18446744073709551615})"),
                          kBenchPrefix + "invalid type: integer `18446744073709551615`, expected a string"},
        ArgumentErrorCase{"bench_beyond_u64_is_float", "bench_report", parse(R"({"data":18446744073709551616})"),
                          kBenchPrefix + "invalid type: floating point `18446744073709551616`, expected a string"},
        ArgumentErrorCase{"bench_float", "bench_report", parse(R"({"data":0.1})"),
                          kBenchPrefix + "invalid type: floating point `0.1`, expected a string"},
        ArgumentErrorCase{"bench_float_with_zero_fraction", "bench_report", parse(R"({"data":2.0})"),
                          kBenchPrefix + "invalid type: floating point `2`, expected a string"},
        ArgumentErrorCase{"bench_float_exponent", "bench_report", parse(R"({"data":1e300})"),
                          kBenchPrefix + "invalid type: floating point `1e+300`, expected a string"},
        ArgumentErrorCase{"bench_true", "bench_report", parse(R"({"data":true})"),
                          kBenchPrefix + "invalid type: boolean `true`, expected a string"},
        ArgumentErrorCase{"bench_false", "bench_report", parse(R"({"data":false})"),
                          kBenchPrefix + "invalid type: boolean `false`, expected a string"},
        ArgumentErrorCase{"bench_array", "bench_report", parse(R"({"data":["x"]})"),
                          kBenchPrefix + "invalid type: sequence, expected a string"},
        ArgumentErrorCase{"bench_object", "bench_report", parse(R"({"data":{"x":1}})"),
                          kBenchPrefix + "invalid type: map, expected a string"},
        ArgumentErrorCase{
            "bench_bytes", "bench_report", RawBody{1, 2, 3},
            kBenchPrefix + "command bench_report expected a value for key data but the IPC call used a bytes payload"},
        ArgumentErrorCase{"open_null", "open_external", parse(R"({"url":null})"),
                          kOpenPrefix + "invalid type: null, expected a string"},
        ArgumentErrorCase{"open_number", "open_external", parse(R"({"url":42})"),
                          kOpenPrefix + "invalid type: integer `42`, expected a string"},
        ArgumentErrorCase{"open_missing", "open_external", parse(R"({"data":"https://x"})"),
                          kOpenPrefix + "command open_external missing required key url"},
        ArgumentErrorCase{
            "open_bytes", "open_external", RawBody{},
            kOpenPrefix + "command open_external expected a value for key url but the IPC call used a bytes payload"}),
    [](const testing::TestParamInfo<ArgumentErrorCase>& param_info) { return std::string(param_info.param.name); });

class DeclinedNames : public testing::TestWithParam<std::string> {};

// The arguments carry both `data` and `url`, so a name matched by mistake would find its argument
// and run a handler, not stop at a missing key. Declining means returning false without touching
// the responder, which leaves the answer to the dispatcher's caller.
TEST_P(DeclinedNames, AreNotAnsweredAndRunNothing) {
  const Outcome outcome = dispatch(GetParam(), parse(R"({"data":"x","url":"x"})"));
  EXPECT_FALSE(outcome.handled);
  EXPECT_EQ(outcome.answers, 0);
  EXPECT_TRUE(outcome.report_lines.empty());
  EXPECT_TRUE(outcome.opened.empty());
  EXPECT_TRUE(outcome.others.empty());
}

// The name with the NUL is built with its length, 12 letters and the NUL, because a plain literal
// would end at the NUL and become the valid name. The other near misses differ in case, in one
// character more or less, or in white space.
INSTANTIATE_TEST_SUITE_P(Names, DeclinedNames,
                         testing::Values("Bench_report", "bench_report ", " bench_report", "bench_repor",
                                         "bench_reporT", "open_External", "open_externa", "open_external\n",
                                         std::string("bench_report\0", 13), "", "plugin:updater|check"));

// `written` is the string the handler must receive after JSON parsing, not the JSON source of it.
struct SuccessCase {
  const char* name;
  const char* arguments;
  std::string written;
};

class BenchReportWrites : public testing::TestWithParam<SuccessCase> {};

TEST_P(BenchReportWrites, TheDataExactlyAndSucceeds) {
  const Outcome outcome = dispatch("bench_report", parse(GetParam().arguments));
  EXPECT_TRUE(outcome.handled);
  ASSERT_EQ(outcome.answers, 1);
  EXPECT_TRUE(*outcome.result);
  ASSERT_EQ(outcome.report_lines.size(), 1u);
  EXPECT_EQ(outcome.report_lines[0], GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Data, BenchReportWrites,
    testing::Values(SuccessCase{"plain", R"({"data":"t=1"})", "t=1"}, SuccessCase{"empty", R"({"data":""})", ""},
                    SuccessCase{"other_keys_ignored", R"({"x":1,"data":"a","Data":2})", "a"},
                    SuccessCase{"escapes_resolved", R"({"data":"a\nb\"\u00e9\\"})", "a\nb\"\xc3\xa9\\"}),
    [](const testing::TestParamInfo<SuccessCase>& param_info) { return std::string(param_info.param.name); });

// Points into `table`, so the result is good only while the table lives and its rows are not
// moved. Gives nullptr for an unknown name, which callers check before reading the row.
const CommandRow* row_named(const CommandTable& table, std::string_view name) {
  for (const CommandRow& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

TEST(ShellCommands, HoldBenchReportAndOpenExternalWithTheirKeysAndCallers) {
  const CommandTable table = ervo::commands::shell_commands("https://studio.example");
  const CommandRow* bench = row_named(table, "bench_report");
  ASSERT_NE(bench, nullptr);
  EXPECT_EQ(bench->argument_key, "data");
  EXPECT_EQ(bench->callers, Callers::both);
  const CommandRow* open = row_named(table, "open_external");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->argument_key, "url");
  EXPECT_EQ(open->callers, Callers::both);
  // The permissions are derived from the table row by row, in the same order, so entry i must
  // carry the name and callers of row i. The sizes are compared first, since the loop indexes both
  // lists with the same i.
  const auto access = ervo::commands::command_access(table);
  ASSERT_EQ(access.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(access[i].name, table[i].name);
    EXPECT_EQ(access[i].callers, table[i].callers);
  }
}

TEST(ShellCommands, NamesAreUniqueAndEachReachesItsOwnRow) {
  const CommandTable shell = ervo::commands::shell_commands("https://studio.example");
  for (std::size_t i = 0; i < shell.size(); ++i) {
    // Compares each pair once, by starting j after i.
    for (std::size_t j = i + 1; j < shell.size(); ++j) EXPECT_NE(shell[i].name, shell[j].name);
  }
  for (const CommandRow& row : shell) {
    // The argument is built from the row's own key, so a row added to the shell's table is covered
    // here without a change to the test.
    const Outcome outcome = dispatch(std::string(row.name), json{{std::string(row.argument_key), "x"}});
    EXPECT_TRUE(outcome.handled) << row.name;
    // The three lists together count the handler runs: a sum of 1 means that one handler ran,
    // once.
    EXPECT_EQ(outcome.report_lines.size() + outcome.opened.size() + outcome.others.size(), 1u) << row.name;
  }
}

// Names of the same length (and of the same first bytes) each reach their own row, with their own argument key.
TEST(DispatchCommand, TellsRowsOfEqualLengthApart) {
  std::vector<std::string> ran;
  // Makes a handler that notes its label and the argument it was given. The label is captured by
  // copy because it is a parameter of this maker, while `ran` is shared by reference and keeps the
  // order of the runs.
  auto recorder = [&ran](std::string label) {
    return [&ran, label](const CommandContext&, std::string_view argument) {
      ran.push_back(label + "=" + std::string(argument));
      return CommandResult{};
    };
  };
  // All three names are 12 characters long, and the last two differ in their final letter alone,
  // so neither the length nor the first bytes are enough to choose a row. Each row has its own
  // key.
  const CommandTable table{{"bench_report", "data", Callers::both, recorder("bench")},
                           {"window_title", "title", Callers::shell_pages, recorder("title")},
                           {"window_titlf", "text", Callers::site_pages, recorder("other")}};
  Outcome outcome;
  // Every call carries all three keys with different values. A row run with another row's key
  // would therefore show a wrong letter: `window_title` must record `title=a`, not `title=b`.
  dispatch_in(table, outcome, "window_title", parse(R"({"title":"a","data":"b","text":"c"})"));
  dispatch_in(table, outcome, "bench_report", parse(R"({"title":"a","data":"b","text":"c"})"));
  dispatch_in(table, outcome, "window_titlf", parse(R"({"title":"a","data":"b","text":"c"})"));
  EXPECT_EQ(ran, (std::vector<std::string>{"title=a", "bench=b", "other=c"}));
  EXPECT_EQ(outcome.answers, 3);

  Outcome missing;
  // The key of another row is present, yet the call fails: the lookup and the message both use the
  // key of the matched row.
  dispatch_in(table, missing, "window_title", parse(R"({"data":"b"})"));
  ASSERT_TRUE(missing.result);
  ASSERT_FALSE(*missing.result);
  EXPECT_EQ(missing.result->error(),
            "invalid args `title` for command `window_title`: command window_title missing required key title");
}

// A command of the tests' own: no argument, site pages only, a value from its window and the application.
ervo::framework::CommandResult window_title(const CommandContext& context, std::string_view argument) {
  // The JSON object becomes the success value of the result. The argument is echoed so that the
  // test can see what a row without a key is given.
  return nlohmann::json{{"window", context.window_label},
                        {"title", context.app.configuration().build_settings().product_name},
                        {"argument", argument}};
}

CommandTable table_with_window_title() {
  CommandTable table = ervo::commands::shell_commands("https://studio.test");
  // The empty key marks a row that takes no argument. The origin above is the one
  // test_configuration sets, so pages of that site are the callers this row admits.
  table.push_back({"window_title", "", Callers::site_pages, window_title});
  return table;
}

TEST(DispatchCommand, ARowWithoutArgumentKeyReadsNoArgumentAndAnswersItsValue) {
  const CommandTable table = table_with_window_title();
  const std::string product = ervo::config::build_settings().product_name;
  // Each of these would be refused by a row that has a key: an empty object, a value of the wrong
  // type, null and raw bytes. Here all of them succeed with an empty argument.
  for (const CallArguments& arguments : {CallArguments(parse("{}")), CallArguments(parse(R"({"title":5})")),
                                         CallArguments(parse("null")), CallArguments(RawBody{1, 2})}) {
    Outcome outcome;
    // A label other than the default `main`, so that the value in the answer must come from this
    // call.
    dispatch_in(table, outcome, "window_title", arguments, "second");
    ASSERT_EQ(outcome.answers, 1);
    ASSERT_TRUE(*outcome.result) << outcome.result->error();
    // The first star opens the optional, the second the result; the assertions above have checked
    // both.
    EXPECT_EQ(**outcome.result, (json{{"window", "second"}, {"title", product}, {"argument", ""}}));
  }
}

// A recording platform: what the application hands it.
class BridgeOnlyPlatform final : public ervo::framework::Platform {
 public:
  // Holds a reference to the test's pointer, not a copy of it. The application takes ownership of
  // the platform, so this is how the test still gets at the bridge; the pointer must outlive the
  // platform.
  explicit BridgeOnlyPlatform(std::shared_ptr<ervo::framework::bridge::Bridge>& bridge) : bridge_(bridge) {}
  ervo::Status initialize(const ervo::framework::PlatformSetup& setup) override {
    bridge_ = setup.bridge;
    return {};
  }
  ervo::Status create_window(ervo::framework::WindowOptions) override { return {}; }
  int run(std::move_only_function<void()> on_ready) override {
    on_ready();
    return 0;
  }

 private:
  std::shared_ptr<ervo::framework::bridge::Bridge>& bridge_;
};

// Sends a call with the given key from the main frame of the `main` window, so the tests vary only
// the command and the page's address. The result stays empty if the bridge does not answer.
std::optional<CommandResult> call_through_gate(ervo::framework::bridge::Bridge& bridge, const std::string& key,
                                               const std::string& command, const std::string& page_address) {
  ervo::framework::bridge::IncomingCall call;
  call.has_invoke_key = true;
  call.invoke_key = key;
  call.command = command;
  call.payload = ervo::framework::bridge::CallPayload::json_text("{}");
  call.window_label = "main";
  call.webview_label = "main";
  call.page_address = page_address;
  call.from_main_frame = true;
  std::optional<CommandResult> answer;
  // The responder writes to a local variable, so the answer must come before handle_call returns.
  bridge.handle_call(std::move(call), Responder([&answer](const CommandResult& result) { answer = result; }));
  return answer;
}

TEST(DispatchCommand, ATestsOwnCommandGetsItsWindowAndTheApplicationThroughTheGate) {
  CommandTable table = table_with_window_title();
  auto builder = ervo::framework::ApplicationBuilder::create();
  ASSERT_TRUE(builder);
  // The key is read now because the builder is moved into the application below, and a call needs
  // the same key to pass the gate.
  const std::string key = builder->invoke_key();
  // Taken before the table is moved into the dispatcher. Permissions and handlers thus come from
  // the same rows.
  std::vector<ervo::config::CommandAccess> access = ervo::commands::command_access(table);
  builder->command_handler(ervo::commands::command_dispatcher(std::move(table)));
  std::shared_ptr<ervo::framework::bridge::Bridge> bridge;
  auto app = ervo::framework::Application::build(std::move(*builder), test_configuration(access),
                                                 std::make_unique<BridgeOnlyPlatform>(bridge), {"ervo-studio"});
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_NE(bridge, nullptr);

  // An address under the configured site origin, so the call counts as coming from a site page,
  // which the row admits.
  const auto answer = call_through_gate(*bridge, key, "window_title", "https://studio.test/studio");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(
      **answer,
      (json{{"window", "main"}, {"title", app->configuration().build_settings().product_name}, {"argument", ""}}));
  // Site pages only: the shell's own pages are refused by the permissions built from the same row.
  const auto refused = call_through_gate(*bridge, key, "window_title", "ervo://localhost/index.html");
  // A refusal is an answer too: the responder gets an error, so the page is not left waiting.
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "Command window_title not allowed by ACL");
}

TEST(OpenExternal, PassesTheUrlAndTheBodysResult) {
  // The space is kept as it is: the dispatcher hands over the string and leaves any rule about
  // addresses to the handler.
  Outcome ok = dispatch("open_external", parse(R"({"url":"https://a/b c"})"));
  ASSERT_EQ(ok.opened, std::vector<std::string>{"https://a/b c"});
  EXPECT_TRUE(*ok.result);

  // The handler's own error reaches the caller word for word, without the `invalid args` prefix
  // that the dispatcher puts before its own messages.
  Outcome refused = dispatch("open_external", parse(R"({"url":"x"})"), std::unexpected(std::string("url not allowed")));
  ASSERT_EQ(refused.answers, 1);
  ASSERT_FALSE(*refused.result);
  EXPECT_EQ(refused.result->error(), "url not allowed");
}

}  // namespace
