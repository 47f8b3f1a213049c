// The Windows command line of the browser hand-off: quoting rules, and a round trip through the Windows splitting
// rules that the child applies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/windows/command_line.hpp"
#include "os/windows/command_line_split.hpp"

namespace {

using ervo::windows::make_command_line;

// `name` becomes the suffix of the generated test's name, so it must be unique in the list and
// hold only letters, digits and underscores.
struct QuotingCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string expected;
};

class CommandLineQuoting : public testing::TestWithParam<QuotingCase> {};

TEST_P(CommandLineQuoting, BuildsTheExpectedLine) {
  const QuotingCase& c = GetParam();
  // The expected lines show the program name in quotes although "rundll32" needs none; the
  // arguments are quoted only when they have to be.
  auto line = make_command_line("rundll32", c.arguments);
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(*line, c.expected);
}

// Only a space, a tab or an empty argument brings quotes here, unlike the NSIS escaping: `a"b` is
// merely escaped, and a slash stays bare. Backslashes double only before a quote, including a
// closing one: `a\\"b` gets 2 x 2 + 1 = 5 of them, while `a\` stays as it is because it is not
// wrapped.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineQuoting,
    testing::Values(QuotingCase{"plain",
                                {"url.dll,FileProtocolHandler", "https://a/x?"},
                                R"("rundll32" url.dll,FileProtocolHandler https://a/x?)"},
                    QuotingCase{"space_quotes", {"https://a/x? b"}, R"("rundll32" "https://a/x? b")"},
                    QuotingCase{"tab_quotes", {"a\tb"}, "\"rundll32\" \"a\tb\""},
                    QuotingCase{"empty_quotes", {""}, R"("rundll32" "")"},
                    QuotingCase{"quote_escaped", {R"(a"b)"}, R"("rundll32" a\"b)"},
                    QuotingCase{"backslashes_before_quote_doubled", {R"(a\\"b)"}, R"("rundll32" a\\\\\"b)"},
                    QuotingCase{"backslashes_elsewhere_kept", {R"(a\b\\c)"}, R"("rundll32" a\b\\c)"},
                    QuotingCase{"trailing_backslash_unquoted_kept", {R"(a\)"}, R"("rundll32" a\)"},
                    QuotingCase{
                        "trailing_backslash_before_closing_quote_doubled", {R"(a b\)"}, R"("rundll32" "a b\\")"},
                    QuotingCase{"no_arguments", {}, R"("rundll32")"}),
    [](const testing::TestParamInfo<QuotingCase>& param_info) { return std::string(param_info.param.name); });

// Whatever the argument holds, the child's parser gives back exactly the two arguments.
TEST(CommandLineQuoting, ChildRecoversEveryArgument) {
  // The samples place blanks, quotes and backslashes at the end of an address, where a wrong count
  // would merge it with the closing quote or lose characters.
  const std::vector<std::string> samples = {
      "https://studio.example/app-login.html?",
      "https://studio.example/app-login.html?a b",
      "https://studio.example/app-login.html?\"x\"",
      "https://studio.example/app-login.html?\\",
      "https://studio.example/app-login.html?a\\\" b",
      "https://studio.example/app-login.html?\t\\\\",
      "",
  };
  for (const std::string& url : samples) {
    const std::vector<std::string> arguments{"url.dll,FileProtocolHandler", url};
    auto line = make_command_line("rundll32", arguments);
    ASSERT_TRUE(line);
    const std::string prefix = "\"rundll32\" ";
    ASSERT_TRUE(line->starts_with(prefix));
    // The splitter expects parameters without a program name, so the quoted name and the blank
    // after it are cut off first.
    EXPECT_EQ(ervo::windows::split_windows_parameters(line->substr(prefix.size())), arguments) << *line;
  }
}

TEST(CommandLineQuoting, RefusesNulBytes) {
  // A Windows command line ends at its first NUL, so such an argument could only arrive cut short;
  // it is refused instead. The explicit length keeps the NUL in the string.
  const std::vector<std::string> arguments{std::string("a\0b", 3)};
  auto line = make_command_line("rundll32", arguments);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message, "nul byte found in provided data");
}

}  // namespace
