// The label glob: wildcards, character classes, literal patterns and malformed patterns.
#include "core/url/glob.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ervo::url {
namespace {

struct GlobCase {
  const char* pattern;
  const char* label;
  bool matches;
};

void PrintTo(const GlobCase& c, std::ostream* os) {
  *os << "\"" << c.pattern << "\" on \"" << c.label << "\" -> " << (c.matches ? "match" : "no match");
}

class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, MatchesExactlyTheExpectedLabels) {
  const GlobCase& c = GetParam();
  auto glob = Glob::compile(c.pattern);
  ASSERT_TRUE(glob) << glob.error().message;
  EXPECT_EQ(glob->matches(c.label), c.matches) << "pattern \"" << c.pattern << "\" label \"" << c.label << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Labels, GlobMatch,
    ::testing::Values(
        // A pattern without wildcards matches only the identical label, case-sensitively.
        GlobCase{"main", "main", true}, GlobCase{"main", "Main", false}, GlobCase{"main", "MAIN", false},
        GlobCase{"main", "main2", false}, GlobCase{"main", "mai", false}, GlobCase{"main", "", false},
        GlobCase{"main", " main", false},
        // Star: any run, also an empty one.
        GlobCase{"*", "", true}, GlobCase{"*", "anything at all", true}, GlobCase{"win-*", "win-", true},
        GlobCase{"win-*", "win-42", true}, GlobCase{"win-*", "win", false}, GlobCase{"*main*", "xmainy", true},
        GlobCase{"a*b*c", "abxbc", true}, GlobCase{"a*b*c", "acb", false}, GlobCase{"**", "x", true},
        GlobCase{"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // Question mark: exactly one character (a code point, not a byte).
        GlobCase{"w?n", "win", true}, GlobCase{"w?n", "wn", false}, GlobCase{"w?n", "wiin", false},
        GlobCase{"?", "\u00fc", true}, GlobCase{"\u00fc?", "\u00fcx", true},
        // Classes, ranges and negation.
        GlobCase{"[abc]x", "ax", true}, GlobCase{"[abc]x", "dx", false}, GlobCase{"[!abc]x", "dx", true},
        GlobCase{"[!abc]x", "ax", false}, GlobCase{"[^abc]x", "bx", false}, GlobCase{"[^abc]x", "zx", true},
        GlobCase{"[a-c]*", "b123", true}, GlobCase{"[a-c]*", "d123", false}, GlobCase{"[0-9][0-9]", "42", true},
        GlobCase{"[]]", "]", true}, GlobCase{"[!]]", "]", false}, GlobCase{"[!]]", "a", true},
        GlobCase{"[a-]", "-", true}, GlobCase{"[*?]", "*", true}, GlobCase{"[*?]", "x", false},
        // Ill-formed UTF-8 never matches, even where it would decode to the same replacement character.
        GlobCase{"?", "\xff", false}));

TEST(GlobCompile, RejectsMalformedPatterns) {
  for (const char* pattern : {"[abc", "[", "[!", "x[z-a]", "\xfe"}) {
    EXPECT_FALSE(Glob::compile(pattern)) << pattern;
  }
}

}  // namespace
}  // namespace ervo::url
