// Making an updater from the registration, and the plug-in that keeps the registration.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/printable.hpp"
#include "update/updater_plugin.hpp"
namespace ervo::update {
namespace {

// Fills the struct directly, without read_updater_settings, so a test can hold an empty endpoint
// list. The key is only filler, as these tests verify no signature.
UpdaterSettings settings_with(std::vector<std::string> endpoints) {
  UpdaterSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.pubkey = "key";
  return settings;
}

// The span does not own the arguments, so the caller's vector must outlive the returned inputs;
// the tests keep it in a named local. The executable path is a Result so that a test can also pass
// in a failed lookup.
UpdaterInputs inputs(const UpdaterSettings& settings, std::span<const std::string> arguments,
                     Result<std::filesystem::path> exe) {
  return UpdaterInputs{.settings = settings,
                       .options = {},
                       .arguments = arguments,
                       .cleanup_before_exit = {},
                       .exit_process = {},
                       .alone = {},
                       .package_name = "ERVO Studio",
                       .identifier = "com.example.test",
                       .current_version = *semver::parse("0.1.1"),
                       .identification = {"windows", "x86_64", "nsis"},
                       .executable_path = std::move(exe)};
}

TEST(MakeUpdater, CarriesTheRegistrationAndHandsOnAllButTheProgramPath) {
  const UpdaterSettings settings = settings_with({"https://studio.test/downloads/studio/latest.json"});
  // The first entry is the program path and must be dropped. The last one holds a space and a
  // trailing backslash, and must arrive unchanged, without quoting.
  const std::vector<std::string> arguments = {"/opt/ervo/ervo-studio", "--flag", "a b\\"};
  int cleanups = 0;
  UpdaterInputs in = inputs(settings, arguments, std::filesystem::path("/opt/ervo/ervo-studio"));
  in.cleanup_before_exit = [&cleanups] { ++cleanups; };
  auto updater = make_updater(std::move(in));
  ASSERT_TRUE(updater) << updater.error().message;
  EXPECT_EQ(updater->settings.endpoints, settings.endpoints);
  EXPECT_EQ(updater->installer_arguments, (std::vector<std::string>{"--flag", "a b\\"}));
  // The extract path is the folder of the executable: /opt/ervo/ervo-studio gives /opt/ervo.
  EXPECT_EQ(updater->extract_path, std::filesystem::path("/opt/ervo"));
  EXPECT_EQ(updater->package_name, "ERVO Studio");
  EXPECT_EQ(updater->current_version.to_string(), "0.1.1");
  EXPECT_EQ(updater->identification.bundle_type, "nsis");
  ASSERT_TRUE(updater->cleanup_before_exit);
  updater->cleanup_before_exit();
  // Exactly one call, the one made just above; a count of 2 would mean that make_updater had
  // already run the cleanup itself.
  EXPECT_EQ(cleanups, 1);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> endpoints;
  // Either a path or the error that looking it up gave, which must come through with its message
  // unchanged.
  Result<std::filesystem::path> exe;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

class MakeUpdaterFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MakeUpdaterFails, WithTheMessage) {
  const UpdaterSettings settings = settings_with(GetParam().endpoints);
  const std::vector<std::string> arguments = {"prog"};
  auto updater = make_updater(inputs(settings, arguments, GetParam().exe));
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error().message, GetParam().message);
}

// The case no_endpoints_first has both faults, and the endpoint message must win, so the endpoints
// are checked before the path result. In exe_without_folder the path is a bare file name with an
// empty parent, which leaves no folder to extract to.
INSTANTIATE_TEST_SUITE_P(
    Obtain, MakeUpdaterFails,
    ::testing::Values(
        FailureCase{"no_endpoints", {}, std::filesystem::path("/opt/x"), "Updater does not have any endpoints set."},
        FailureCase{
            "no_endpoints_first", {}, fail("No such file or directory"), "Updater does not have any endpoints set."},
        FailureCase{
            "exe_unreadable", {"https://a.test/"}, fail("No such file or directory"), "No such file or directory"},
        FailureCase{"exe_without_folder",
                    {"https://a.test/"},
                    std::filesystem::path("ervo-studio"),
                    "Failed to determine updater package extract path."}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(MakeUpdater, ThisProcessHasALocation) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  // Tied to the name of the test program, so renaming that program means changing this text too.
  EXPECT_EQ(exe->stem(), "update_check_unit_tests");  // Windows adds ".exe"
}

// Before initialize there are no settings to read, so a caller has to test settings() before using
// it.
TEST(UpdaterPlugin, KeepsTheSettingsItWasInitializedWith) {
  UpdaterPlugin plugin;
  EXPECT_EQ(plugin.name(), "updater");
  EXPECT_FALSE(plugin.settings());
  ASSERT_TRUE(plugin.initialize({{"pubkey", "k"}, {"endpoints", {"https://studio.test/x"}}}));
  ASSERT_TRUE(plugin.settings());
  EXPECT_EQ(plugin.settings()->pubkey, "k");
  EXPECT_TRUE(plugin.options().extra_headers.empty());
}

// A failed initialize leaves the plug-in without settings, and the reader's message is passed on
// unchanged.
TEST(UpdaterPlugin, InitializeGivesTheReason) {
  UpdaterPlugin plugin;
  auto status = plugin.initialize({{"pubkey", "k"}, {"endpoints", {"http://studio.test/x"}}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_FALSE(plugin.settings());
}

// Returning false says the call was not handled, and the responder must then stay unused. The flag
// is captured by reference, so it is declared before the call that holds the callback.
TEST(UpdaterPlugin, AnswersNoPageCall) {
  UpdaterPlugin plugin;
  bool answered = false;
  framework::PageCall call{"check", nlohmann::json::object(),
                           framework::Responder([&answered](const framework::CommandResult&) { answered = true; }),
                           "main"};
  EXPECT_FALSE(plugin.handle_call(call));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace ervo::update
