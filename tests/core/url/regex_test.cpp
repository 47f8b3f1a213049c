// The ECMAScript regular expressions of URL patterns on PCRE2: where the two syntaxes or semantics differ, the
// compiled expression must behave as ECMAScript does (or be refused where PCRE2 cannot follow).
#include "core/url/regex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/url/url_pattern.hpp"

namespace ervo::url::regex {
namespace {

struct MatchCase {
  const char* pattern;
  std::string subject;
  std::optional<std::string> group;  // the first group, or nothing when the subject must not match
};

TEST(Regex, MatchesAsEcmaScriptDoes) {
  const MatchCase cases[] = {
      {"^(.)$", "\xC3\xA9", "\xC3\xA9"},                               // "." is one code point, not one byte
      {"^(.)$", "\xE2\x80\xA8", std::nullopt},                         // nor a line terminator (U+2028)
      {"^(.)$", "\x0B", "\x0B"},                                       // but vertical tab is no line terminator
      {"^(\\s)$", "\xC2\xA0", "\xC2\xA0"},                             // \s holds U+00A0
      {"^(\\S)$", "\xE3\x80\x80", std::nullopt},                       // and U+3000
      {"^(\\d)$", "\xD9\xA3", std::nullopt},                           // \d stays ASCII
      {"^(\\w+)$", "\xC3\xA9", std::nullopt},                          // so does \w
      {"^(\\v)$", "\x0B", "\x0B"},                                     // \v is U+000B, not a class
      {"^(\\u{1F600})$", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // \u{...}
      {"^(\\uD83D\\uDE00)$", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a surrogate pair is one code point
      {"^(\\0)$", std::string(1, '\0'), std::string(1, '\0')},         // \0 is NUL
      {"^a(?<=a)(b)$", "ab", "b"},                                     // lookbehind
      {"^(?<first>a)(?<second>b)$", "ab", "a"},                        // named groups are numbered too
      {"^(\\p{Script=Greek}+)$", "\xCE\xB1\xCE\xB2", "\xCE\xB1\xCE\xB2"},
      {"^(\\p{General_Category=Lu})$", "\xC3\x84", "\xC3\x84"},
      {"^(\\P{L})$", "a", std::nullopt},
      {"^([])$", "a", std::nullopt},   // an empty class matches nothing
      {"^([^])$", "\n", "\n"},         // and its negation everything
      {"^([[a-c][x-z]])$", "y", "y"},  // a nested union
      {"^([\\b])$", "\b", "\b"},       // \b in a class is a backspace
      {"^(a)$", "a\n", std::nullopt},  // "$" ends the subject, not a line
      {"^(a|(b))$", "a", "a"},
      {"^(\\k<n>(?<n>x))$", "x", "x"},  // a reference to an unset group matches ""
  };
  for (const MatchCase& test_case : cases) {
    auto regex = Regex::compile(test_case.pattern, false);
    ASSERT_TRUE(regex.has_value()) << test_case.pattern << ": " << regex.error().message;
    auto groups = regex->match(test_case.subject);
    if (!test_case.group) {
      EXPECT_FALSE(groups.has_value()) << test_case.pattern;
      continue;
    }
    ASSERT_TRUE(groups.has_value()) << test_case.pattern;
    ASSERT_FALSE(groups->empty()) << test_case.pattern;
    EXPECT_EQ((*groups)[0], test_case.group) << test_case.pattern;
  }
}

// Classes of the v flag: set operations, nesting, negation and strings, each with a member and a non-member.
TEST(Regex, ClassesFollowTheVFlag) {
  const MatchCase cases[] = {
      {"^([[a-z]--a])$", "z", "z"},
      {"^([[a-z]--a])$", "a", std::nullopt},
      {"^([\\d&&[0-1]])$", "0", "0"},
      {"^([\\d&&[0-1]])$", "3", std::nullopt},
      {"^([\\w--\\d--_])$", "q", "q"},  // differences chain from the left
      {"^([\\w--\\d--_])$", "_", std::nullopt},
      {"^([\\p{L}&&\\p{Script=Greek}&&[^\\u03B1]])$", "\xCE\xB2", "\xCE\xB2"},
      {"^([\\p{L}&&\\p{Script=Greek}&&[^\\u03B1]])$", "\xCE\xB1", std::nullopt},
      {"^([^[a-c]--b])$", "b", "b"},  // the negation holds the whole difference
      {"^([^[a-c]--b])$", "a", std::nullopt},
      {"^([[^a-c]x])$", "x", "x"},  // a negated nested class
      {"^([[^a-c]x])$", "b", std::nullopt},
      {"^([\\q{abc|d}x])$", "abc", "abc"},  // strings, longest first
      {"^([\\q{abc|d}x])$", "ab", std::nullopt},
      {"^([\\q{abc|d}--\\q{abc}])$", "abc", std::nullopt},  // strings take part in set operations
      {"^([\\q{abc|d}--\\q{abc}])$", "d", "d"},
      {"^([\\q{ab|cd}&&\\q{cd}])$", "cd", "cd"},
      {"^([\\S--x])$", "\xC2\xA0", std::nullopt},  // \\S is ECMAScript's, also in a class
      {"^([\\S--x])$", "y", "y"},
      {"^([a-c])--b$", "a--b", "a"},         // outside a class "--" is literal text
      {"^([\\-\\/\\&\\!])+$", "-/&!", "!"},  // escaped class syntax characters and reserved punctuators
  };
  for (const MatchCase& test_case : cases) {
    auto regex = Regex::compile(test_case.pattern, false);
    ASSERT_TRUE(regex.has_value()) << test_case.pattern << ": " << regex.error().message;
    auto groups = regex->match(test_case.subject);
    if (!test_case.group) {
      EXPECT_FALSE(groups.has_value()) << test_case.pattern << " on " << test_case.subject;
      continue;
    }
    ASSERT_TRUE(groups.has_value()) << test_case.pattern << " on " << test_case.subject;
    EXPECT_EQ((*groups)[0], test_case.group) << test_case.pattern;
  }
}

TEST(Regex, GroupsThatTookNoPartHaveNoValue) {
  auto regex = Regex::compile("^(a)|(b)$", false);
  ASSERT_TRUE(regex.has_value());
  auto groups = regex->match("b");
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0], std::nullopt);
  EXPECT_EQ((*groups)[1], "b");
}

TEST(Regex, IgnoreCaseFoldsBeyondAscii) {
  auto regex = Regex::compile("^\xC3\xA4$", true);
  ASSERT_TRUE(regex.has_value());
  EXPECT_TRUE(regex->match("\xC3\x84").has_value());
}

// regex_case_table.json: case-insensitive properties, their complements, negated classes and set operations on them
// (ECMAScript folds every operand first), and the classes that MayContainStrings refuses from their syntax alone.
// check_regex_case_table.mjs checks the same table against node's RegExp.
TEST(Regex, AnswersTheCaseTableAsEcmaScriptDoes) {
  std::ifstream file(ERVO_REGEX_CASE_TABLE, std::ios::binary);
  auto table = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(table.is_array());
  std::size_t rows = 0;
  for (const auto& row : table) {
    if (row.size() < 4) continue;
    ++rows;
    std::string pattern = row[0].get<std::string>();
    std::string flags = row[1].get<std::string>();
    std::string subject = row[2].get<std::string>();
    std::string where = "/" + pattern + "/" + flags + " on " + subject;
    auto regex = Regex::compile("^(?:" + pattern + ")$", flags.find('i') != std::string::npos);
    if (row[3].is_null()) {
      EXPECT_FALSE(regex.has_value()) << where << " compiles, but is a SyntaxError";
      continue;
    }
    ASSERT_TRUE(regex.has_value()) << where << ": " << regex.error().message;
    EXPECT_EQ(regex->match(subject).has_value(), row[3].get<bool>()) << where;
  }
  EXPECT_GT(rows, 0u);
}

TEST(Regex, UrlPatternsIgnoringCaseMatchPropertiesAsBrowsersDo) {
  struct PatternCase {
    const char* pathname;
    const char* url;
    bool matches;
  };
  const PatternCase cases[] = {
      {"/:x(\\p{Lu})", "https://a.example/a", true},
      {"/:x(\\P{Lu})", "https://a.example/a", false},
      {"/:x([^\\p{Ll}])", "https://a.example/B", false},
      {"/:x([\\p{Lu}&&[a-z]])", "https://a.example/q", true},
      {"/:x([\\p{Ll}--[A-C]])", "https://a.example/B", false},
      {"/:x([\\p{Ll}--[A-C]])", "https://a.example/D", true},
      {"/:x([\\p{L}&&\\P{Lu}])", "https://a.example/a", false},
  };
  for (const PatternCase& c : cases) {
    url::UrlPatternInit init;
    init.pathname = c.pathname;
    auto pattern = url::UrlPattern::create(init, std::nullopt, url::UrlPatternOptions{.ignore_case = true});
    ASSERT_TRUE(pattern.has_value()) << c.pathname << ": " << pattern.error().message;
    EXPECT_EQ(pattern->test(std::string(c.url)).value(), c.matches) << c.pathname << " " << c.url;
  }
  url::UrlPatternInit refused;
  refused.pathname = "/:x([^[\\q{ab}--\\q{ab}]])";
  EXPECT_FALSE(url::UrlPattern::create(refused).has_value());
}

TEST(Regex, NestingStopsAtOneLimitForEveryKind) {
  // Groups, negated classes and classes with a set operation nest 32 deep together, and no deeper.
  auto nested = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string pattern;
    for (int i = 0; i < depth; ++i) pattern += open;
    pattern += inner;
    for (int i = 0; i < depth; ++i) pattern += close;
    return pattern;
  };
  struct Kind {
    const char* what;
    std::string open, inner, close, subject;  // the subject matches at the limit
    bool ignore_case = false;
  };
  const Kind kinds[] = {
      {"groups", "(?:", "a", ")", "a"},
      {"negated classes", "[^", "a", "]", "b"},
      {"negated classes with a difference", "[^a--[", "c", "]]", "c"},
      {"intersections", "[a&&", "a", "]", "a"},
      {"negated classes ignoring case", "[^", "\\p{Lu}", "]", "1", true},
  };
  for (const Kind& kind : kinds) {
    // Each kind in a group of its own, as URL patterns wrap every regular expression: 31 levels more are the limit.
    auto at_limit = Regex::compile("^(" + nested(31, kind.open, kind.inner, kind.close) + ")$", kind.ignore_case);
    ASSERT_TRUE(at_limit.has_value()) << kind.what << ": " << at_limit.error().message;
    EXPECT_TRUE(at_limit->match(kind.subject).has_value()) << kind.what;
    auto beyond = Regex::compile("^(" + nested(32, kind.open, kind.inner, kind.close) + ")$", kind.ignore_case);
    ASSERT_FALSE(beyond.has_value()) << kind.what;
    EXPECT_NE(beyond.error().message.find("nested too deeply"), std::string::npos) << beyond.error().message;
  }
  // A chain of operations in one class is one level, however long.
  std::string chain = "^([[a-z]";
  for (int i = 0; i < 1000; ++i) chain += "--[b]";
  auto flat = Regex::compile(chain + "])$", true);
  ASSERT_TRUE(flat.has_value()) << flat.error().message;
  EXPECT_TRUE(flat->match("A").has_value());
  EXPECT_FALSE(flat->match("B").has_value());
}

TEST(Regex, RefusesWhatEcmaScriptOrPcre2CannotRead) {
  const char* refused[] = {
      "\\m",    // an escaped letter without a meaning
      "a*+",    // a possessive quantifier is "nothing to repeat"
      "(?i)a",  // inline flags
      "(?>a)",  // an atomic group
      "a{",     // a lone brace
      "(]*)",   // a lone "]"
      "a}",     // a lone "}"
      "[a/b]",  // under the v flag, "/" and the other class syntax characters are escaped in a class
      "[a(]",
      "[a|b]",
      "[a{]",
      "[a-]",    // a "-" that is no range and no difference
      "[z-a]",   // a range out of order
      "[a!!b]",  // a reserved double punctuator
      "[a&&&b]",
      "[&&a]",    // an operator without its left operand
      "[a--]",    // or its right one
      "[ab--c]",  // operators do not mix with unions without nesting
      "[[a]--[b]&&[c]]",
      "[a-z--b]",    // nor with ranges
      "[^\\q{ab}]",  // a negated class that may hold strings
      "[\\B]",       // \\B has no meaning in a class
      "\\p{Foo=Bar}",
      "(?<=a+)b",  // lookbehind of unbounded length
      "\\",
  };
  for (const char* pattern : refused) EXPECT_FALSE(Regex::compile(pattern, false).has_value()) << pattern;
}

TEST(Regex, HostileInputEndsWithoutAMatch) {
  // Catastrophic backtracking runs into PCRE2's match limit; that counts as no match.
  auto backtracking = Regex::compile("^(a+)+$", false);
  ASSERT_TRUE(backtracking.has_value());
  EXPECT_FALSE(backtracking->match(std::string(40, 'a') + "b").has_value());
  // A subject that is not UTF-8.
  auto any = Regex::compile("^(.*)$", false);
  ASSERT_TRUE(any.has_value());
  EXPECT_FALSE(any->match("\xFF\xFE").has_value());
  // Deeply nested classes are flattened without recursion.
  std::string nested = "^(" + std::string(100000, '[') + "a" + std::string(100000, ']') + ")$";
  auto deep = Regex::compile(nested, false);
  ASSERT_TRUE(deep.has_value());
  EXPECT_TRUE(deep->match("a").has_value());
  // Set operations nest lookaheads: deep nesting of them is refused rather than built.
  std::string operations = "^(" + std::string(100000, '[') + "a";
  for (int i = 0; i < 100000; ++i) operations += "--b]";
  auto too_deep = Regex::compile(operations + ")$", false);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().message.find("nested too deeply"), std::string::npos) << too_deep.error().message;
  // A wide union of many nested classes stays one bracket.
  std::string wide = "^([";
  for (int i = 0; i < 50000; ++i) wide += "[b][c]";
  auto union_of_many = Regex::compile(wide + "])$", false);
  ASSERT_TRUE(union_of_many.has_value()) << union_of_many.error().message;
  EXPECT_TRUE(union_of_many->match("c").has_value());
}

#if defined(__x86_64__)
TEST(Regex, IsJitCompiledOnX86_64) {
  // Both PCRE2 builds (Debian's, and ours for Windows) carry the JIT; one built without it would match far slower.
  auto regex = Regex::compile("^([^\\/]+?)(?:/(.*))?$", false);
  ASSERT_TRUE(regex.has_value());
  EXPECT_TRUE(regex->is_jit_compiled());
  EXPECT_EQ(regex->match("a/b").value().at(1), "b");
}
#endif

}  // namespace
}  // namespace ervo::url::regex
