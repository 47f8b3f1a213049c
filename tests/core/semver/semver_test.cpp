// SemVer 2.0.0 parsing, text form and the two orderings.
#include "core/semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/printable.hpp"
namespace ervo::semver {
namespace {

// The expected parts of one version. Identifiers are held as text, split at the dots, so that
// leading zeros and digits mixed with letters survive.
struct ValidCase {
  std::string text;
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same one as ValidCase. It names a case by its text instead of dumping the bytes of the struct.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << testing::printable(c.text); }

class SemverValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(SemverValid, ParsesIntoPartsAndWritesTheSameText) {
  const ValidCase& c = GetParam();
  auto parsed = parse(c.text);
  // Fatal, because the lines below read through the result.
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->major, c.major);
  EXPECT_EQ(parsed->minor, c.minor);
  EXPECT_EQ(parsed->patch, c.patch);
  EXPECT_EQ(parsed->pre_release, c.pre_release);
  EXPECT_EQ(parsed->build, c.build);
  // Writing the parts back must give the input exactly, so parsing may not normalise anything:
  // "1.0.0+001" keeps its zeros.
  EXPECT_EQ(parsed->to_string(), c.text);
}

// Rows with a catch: in "1.0.0--" the first hyphen opens the pre-release and the second is its
// identifier. After a plus, hyphens belong to the build metadata. "0A" may begin with a zero
// because it is not numeric. The last row is the largest 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Grammar, SemverValid,
    ::testing::Values(
        ValidCase{"0.1.1", 0, 1, 1, {}, {}}, ValidCase{"0.0.0", 0, 0, 0, {}, {}},
        ValidCase{"1.2.3-beta.1", 1, 2, 3, {"beta", "1"}, {}}, ValidCase{"1.2.3+build.5", 1, 2, 3, {}, {"build", "5"}},
        ValidCase{"1.2.3-rc.1+exp.sha.5114f85", 1, 2, 3, {"rc", "1"}, {"exp", "sha", "5114f85"}},
        ValidCase{"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
                  1,
                  0,
                  0,
                  {"alpha-a", "b-c-somethinglong"},
                  {"build", "1-aef", "1-its-okay"}},
        ValidCase{"1.0.0+0.build.1-rc.10000aaa-kk-0.1", 1, 0, 0, {}, {"0", "build", "1-rc", "10000aaa-kk-0", "1"}},
        ValidCase{"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
        ValidCase{"1.0.0+001", 1, 0, 0, {}, {"001"}},  // leading zeros are allowed in build metadata
        ValidCase{"1.0.0--", 1, 0, 0, {"-"}, {}},
        ValidCase{"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}}));

// The text is a std::string and not a pointer, so that a case can hold a zero byte.
struct InvalidCase {
  std::string text;
  std::string reason;  // part of the message
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << testing::printable(c.text); }

class SemverInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(SemverInvalid, FailsWithAReason) {
  const InvalidCase& c = GetParam();
  auto parsed = parse(c.text);
  // The message is built only when the check fails, which is when there is a version to write out.
  ASSERT_FALSE(parsed) << "parsed " << c.text << " as " << parsed->to_string();
  EXPECT_NE(parsed.error().message.find(c.reason), std::string::npos) << parsed.error().message;
  // A search backwards from position 0 can match at the start alone, so this tests for the prefix.
  EXPECT_EQ(parsed.error().message.rfind("invalid semver version: ", 0), 0u) << parsed.error().message;
}

// The reason tells how far the parser got: "1.2" ends after the minor, "1.2." while the patch is
// being read. 18446744073709551616 is one more than 64 bits can hold. The last text is given its
// length of 9, because without it the string would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(Grammar, SemverInvalid,
                         ::testing::Values(InvalidCase{"", "empty"}, InvalidCase{"1", "end of input after the major"},
                                           InvalidCase{"1.2", "end of input after the minor"},
                                           InvalidCase{"1.2.", "end of input while parsing the patch"},
                                           InvalidCase{"v1.2.3", "unexpected character 'v' while parsing the major"},
                                           InvalidCase{"01.2.3", "leading zero in the major"},
                                           InvalidCase{"1.02.3", "leading zero in the minor"},
                                           InvalidCase{"1.2.03", "leading zero in the patch"},
                                           InvalidCase{"1.2.3-01", "leading zero in a numeric pre-release"},
                                           InvalidCase{"1.2.3-", "empty identifier in the pre-release"},
                                           InvalidCase{"1.2.3-a..b", "empty identifier in the pre-release"},
                                           InvalidCase{"1.2.3+", "empty identifier in the build metadata"},
                                           InvalidCase{"1.2.3+a.", "empty identifier in the build metadata"},
                                           InvalidCase{"1.2.3-a_b", "unexpected character '_' in the pre-release"},
                                           InvalidCase{"1.2.3+a+b", "unexpected character '+' in the build metadata"},
                                           InvalidCase{"1.2.3 ", "unexpected character ' ' after the version"},
                                           InvalidCase{" 1.2.3", "while parsing the major"},
                                           InvalidCase{"1.2.3.4", "unexpected character '.' after the version"},
                                           InvalidCase{"1.2.x", "unexpected character 'x' while parsing the patch"},
                                           InvalidCase{"18446744073709551616.0.0",
                                                       "the major version number is too large"},
                                           InvalidCase{std::string("1.2.3-a\0b", 9), "byte 0x00"}));

// Shorthand for texts that are expected to parse. A text that does not marks the test as failed
// and yields a default Version, so the comparison still runs.
Version v(const char* text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

TEST(SemverPrecedence, OrdersTheStandardsExampleChain) {
  const std::vector<const char*> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                          "1.1.0",       "2.0.0",         "10.0.0"};
  // Compares each pair in both directions and each version with itself, 144 comparisons for the 12
  // entries. That also catches an ordering that is not symmetric or not transitive.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      // The chain is sorted in ascending order, so the order of two indexes is the order expected
      // of their versions.
      const auto expected = i <=> j;
      // No entry has build metadata, hence both orderings must agree here.
      EXPECT_TRUE(compare_precedence(v(chain[i]), v(chain[j])) == expected) << chain[i] << " vs " << chain[j];
      EXPECT_TRUE(compare_including_build(v(chain[i]), v(chain[j])) == expected) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemverPrecedence, NumericIdentifiersCompareByValueEvenBeyond64Bits) {
  // As text, "10" would come before "2".
  EXPECT_TRUE(compare_precedence(v("1.0.0-2"), v("1.0.0-10")) < 0);
  // Both numbers exceed 64 bits and are still accepted, unlike a major version of that size.
  // Comparing them as text would put the nines last.
  EXPECT_TRUE(compare_precedence(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000")) < 0);
  EXPECT_TRUE(compare_precedence(v("1.0.0-999"), v("1.0.0-a")) < 0);  // numeric below alphanumeric
  EXPECT_TRUE(compare_precedence(v("1.0.0-B"), v("1.0.0-a")) < 0);    // ASCII order
}

// Versions that tie here are still unequal under ==, as the next suite checks.
TEST(SemverPrecedence, IgnoresBuildMetadata) {
  EXPECT_TRUE(compare_precedence(v("0.1.1+a"), v("0.1.1+b")) == 0);
  EXPECT_TRUE(compare_precedence(v("0.1.1"), v("0.1.1+b")) == 0);
}

// Two versions in ascending order under compare_including_build, whether or not plain precedence
// already tells them apart.
struct BuildCase {
  const char* lower;
  const char* higher;
};

void PrintTo(const BuildCase& c, std::ostream* os) {
  *os << testing::printable(std::string(c.lower) + " < " + c.higher);
}

class SemverIncludingBuild : public ::testing::TestWithParam<BuildCase> {};

// Checks both directions, so that a comparison giving the same answer whichever way round it is
// called cannot pass.
TEST_P(SemverIncludingBuild, OrdersVersionsThatDifferOnlyInBuildMetadata) {
  const Version lower = v(GetParam().lower);
  const Version higher = v(GetParam().higher);
  EXPECT_TRUE(compare_including_build(lower, higher) < 0);
  EXPECT_TRUE(compare_including_build(higher, lower) > 0);
  EXPECT_NE(lower, higher);
}

// No metadata comes before some, numbers compare by value (2 before 10) and stand below letters,
// and a list comes before a longer one that it begins. "01" and "1" have the same value but must
// not tie, so the one with the leading zero goes first. In the last row the pre-release decides
// before the metadata is looked at.
INSTANTIATE_TEST_SUITE_P(Build, SemverIncludingBuild,
                         ::testing::Values(BuildCase{"0.1.1", "0.1.1+1"}, BuildCase{"0.1.1+1", "0.1.1+2"},
                                           BuildCase{"0.1.1+2", "0.1.1+10"}, BuildCase{"0.1.1+01", "0.1.1+1"},
                                           BuildCase{"0.1.1+9", "0.1.1+a"}, BuildCase{"0.1.1+a", "0.1.1+a.b"},
                                           BuildCase{"0.1.1-rc.1+zzz", "0.1.1"}));

// The counterpart to the suite above: a result of 0 goes together with equality under ==, here for
// two versions parsed separately.
TEST(SemverIncludingBuild, EqualOnlyForEqualVersions) {
  EXPECT_TRUE(compare_including_build(v("1.2.3-rc.1+b.7"), v("1.2.3-rc.1+b.7")) == 0);
  EXPECT_EQ(v("1.2.3-rc.1+b.7"), v("1.2.3-rc.1+b.7"));
}

}  // namespace
}  // namespace ervo::semver
