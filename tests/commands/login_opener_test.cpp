// The login page opener: byte-exact prefix rule, the launcher's errors passed on, and the real Linux hand-off to
// `xdg-open` (a fake one first on PATH records what it got).
#include "commands/login_opener.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fake_program.hpp"

namespace {

using ervo::commands::login_page_prefix;
using ervo::commands::open_login_page;

const std::string kPrefix = login_page_prefix("https://studio.example");

TEST(LoginPagePrefix, IsTheOriginAndTheLoginPage) {
  EXPECT_EQ(kPrefix, "https://studio.example/app-login.html?");
  // 22 characters of origin and 16 of `/app-login.html?`. The question mark belongs to the prefix,
  // so an address without a query mark is refused.
  EXPECT_EQ(kPrefix.size(), 38u);
}

// `accepted` decides both expectations: whether the call succeeds and whether the launcher runs at
// all.
struct PrefixCase {
  const char* name;
  std::string url;
  bool accepted;
};

class PrefixRule : public testing::TestWithParam<PrefixCase> {};

// The launcher is passed in, so no browser starts here. An accepted address must reach it once and
// unchanged; a refused one must never reach it, so the rule is applied before the launch.
TEST_P(PrefixRule, AcceptsOnlyTheExactPrefixBytes) {
  std::vector<std::string> launched;
  auto result = open_login_page(kPrefix, GetParam().url, [&](std::string_view url) -> ervo::Status {
    launched.emplace_back(url);
    return {};
  });
  if (GetParam().accepted) {
    EXPECT_TRUE(result);
    EXPECT_EQ(launched, std::vector<std::string>{GetParam().url});
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "url not allowed");
    EXPECT_TRUE(launched.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PrefixRule,
    testing::Values(PrefixCase{"prefix_alone", "https://studio.example/app-login.html?", true},
                    PrefixCase{"with_query", "https://studio.example/app-login.html?next=/studio&x=1", true},
                    PrefixCase{"with_space", "https://studio.example/app-login.html?a b", true},
                    PrefixCase{"anything_after", "https://studio.example/app-login.html?\"';\\<>", true},
                    PrefixCase{"origin_alone", "https://studio.example", false},
                    PrefixCase{"without_question_mark", "https://studio.example/app-login.html", false},
                    PrefixCase{"upper_case_scheme", "HTTPS://studio.example/app-login.html?", false},
                    PrefixCase{"upper_case_host", "https://Studio.example/app-login.html?", false},
                    PrefixCase{"explicit_port", "https://studio.example:443/app-login.html?", false},
                    PrefixCase{"trailing_dot_host", "https://studio.example./app-login.html?", false},
                    PrefixCase{"percent_encoded", "https://studio.example/app%2Dlogin.html?", false},
                    PrefixCase{"http", "http://studio.example/app-login.html?", false},
                    PrefixCase{"other_host_with_prefix_in_query",
                               "https://evil.test/?https://studio.example/app-login.html?", false},
                    PrefixCase{"userinfo_trick", "https://studio.example@evil.test/app-login.html?", false},
                    PrefixCase{"empty", "", false}),
    [](const testing::TestParamInfo<PrefixCase>& param_info) { return std::string(param_info.param.name); });

// The address passes the prefix rule, so the error can only be the launcher's.
TEST(OpenLoginPage, PassesTheLaunchErrorOn) {
  auto result = open_login_page(kPrefix, kPrefix + "x",
                                [](std::string_view) -> ervo::Status { return ervo::fail("program not found"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "program not found");
}

TEST(LaunchDefaultBrowser, HandsTheAddressToXdgOpenAsOneArgument) {
  ervo::testing::FakeProgram fake("xdg-open");
  // The space and the quotes would be split or dropped if the address went through a shell command
  // line; arriving whole as one argument shows that it does not.
  const std::string url = kPrefix + "next=/a b&c=\"d\"";
  ASSERT_TRUE(ervo::commands::launch_default_browser(url));
  const auto run = fake.next_run();
  EXPECT_EQ(run.arguments, std::vector<std::string>{url});
  EXPECT_NE(run.parent_pid, ::getpid());
  // With WNOHANG this does not block. It gives 0 if a child is still running and a pid if one was
  // left unreaped, so ECHILD means the launch left this process no child of either kind.
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

TEST(LaunchDefaultBrowser, TwoCallsStartTwoIndependentProcesses) {
  ervo::testing::FakeProgram fake("xdg-open");
  ASSERT_TRUE(ervo::commands::launch_default_browser(kPrefix + "1"));
  // Read before the second launch, so each record is matched to its own call whatever the speed of
  // the two processes.
  const auto first = fake.next_run();
  ASSERT_TRUE(ervo::commands::launch_default_browser(kPrefix + "2"));
  const auto second = fake.next_run();
  EXPECT_EQ(first.arguments, std::vector<std::string>{kPrefix + "1"});
  EXPECT_EQ(second.arguments, std::vector<std::string>{kPrefix + "2"});
  EXPECT_NE(first.pid, second.pid);
}

TEST(LaunchDefaultBrowser, ReportsAMissingXdgOpen) {
  // A fake under another name gives a directory without `xdg-open`; with PATH set to that
  // directory alone, the lookup has nowhere else to find one.
  ervo::testing::FakeProgram fake("not-xdg-open");
  const char* saved = std::getenv("PATH");
  // Copied into a string at once, because the pointer from getenv may no longer hold the old value
  // after setenv.
  const std::string saved_path = saved != nullptr ? saved : "";
  ::setenv("PATH", fake.directory().c_str(), 1);
  auto result = ervo::commands::launch_default_browser(kPrefix);
  ::setenv("PATH", saved_path.c_str(), 1);
  // Checked only after PATH is put back: a failed ASSERT leaves the test at once and would
  // otherwise pass the changed PATH on to later tests.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "program not found");
}

}  // namespace
