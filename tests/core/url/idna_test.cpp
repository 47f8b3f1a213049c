// Punycode, NFC and UTS 46 processing: the RFC's samples, overflow and malformed input, normalisation corner cases
// and the host parser on names the conformance data does not cover (hostile lengths, uppercase A-labels).
#include "core/url/idna.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "core/url/host.hpp"
#include "core/url/normalization.hpp"
#include "core/url/punycode.hpp"
#include "core/url/unicode_data.hpp"
#include "core/url/url.hpp"

namespace ervo::url {
namespace {

struct PunycodeSample {
  std::u32string decoded;
  std::string encoded;
};

// RFC 3492, section 7.1, and a label of the conformance data with basic code points around the delimiter.
const PunycodeSample punycode_samples[] = {
    {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {U"-> $1.00 <-", "-> $1.00 <--"},
    {U"a\u2020--", "a---kp0a"},
    {U"\u00DF", "zca"},
};

TEST(Punycode, EncodesAndDecodesTheSamples) {
  for (const PunycodeSample& sample : punycode_samples) {
    EXPECT_EQ(punycode::encode(sample.decoded), sample.encoded);
    EXPECT_EQ(punycode::decode(sample.encoded), sample.decoded) << sample.encoded;
  }
}

TEST(Punycode, RefusesMalformedInput) {
  const char* malformed[] = {
      "9",                           // a number cut off before its last digit
      "ls8h=",                       // not a digit
      "tes\xC5\xA1la",               // not ASCII
      "\xC3\xA4-abc",                // a non-basic code point before the delimiter
      "zzzzzzzzzzzzzzzzzzzzzzzzzz",  // i passes 2^32 - 1
      "99999999",                    // the decoded code point passes U+10FFFF
  };
  for (const char* input : malformed) EXPECT_EQ(punycode::decode(input), std::nullopt) << input;
}

TEST(Punycode, EncodingFailsWhereTheDeltaPassesMaxint) {
  // 10000 basic code points make every step of the first delta 10001 long: U+10FFFF is beyond 2^32 - 1.
  std::u32string label(10000, U'a');
  label += U'\U0010FFFF';
  EXPECT_EQ(punycode::encode(label), std::nullopt);
  label.resize(100);
  label += U'\U0010FFFF';
  EXPECT_NE(punycode::encode(label), std::nullopt);
}

TEST(Punycode, LabelsOnEitherSideOfTheShortLabelPathRoundTrip) {
  // Short labels take the RFC's own loop, longer ones the counting: both must give what decodes back.
  std::mt19937 random(31);
  for (std::size_t size = 1; size <= 140; ++size) {
    std::u32string label;
    for (std::size_t i = 0; i < size; ++i) {
      label +=
          random() % 3 == 0 ? static_cast<char32_t>('a' + random() % 26) : static_cast<char32_t>(0xE0 + random() % 8);
    }
    auto encoded = punycode::encode(label);
    ASSERT_TRUE(encoded.has_value()) << size;
    EXPECT_EQ(punycode::decode(*encoded), label) << size;
  }
}

TEST(Punycode, LongLabelsOfManyCodePointsRoundTrip) {
  // Large labels take the Fenwick-tree paths with many insertions before and after one another.
  std::mt19937 random(46);
  std::uniform_int_distribution<int> pick(0, 3);
  std::u32string label;
  for (int i = 0; i < 60000; ++i) {
    switch (pick(random)) {
      case 0:
        label += static_cast<char32_t>('a' + random() % 26);
        break;
      case 1:
        label += static_cast<char32_t>(0xE0 + random() % 32);
        break;
      case 2:
        label += static_cast<char32_t>(0x4E00 + random() % 20000);
        break;
      default:
        label += static_cast<char32_t>(0x1F300 + random() % 500);
        break;
    }
  }
  auto encoded = punycode::encode(label);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(punycode::decode(*encoded), label);
}

TEST(Nfc, ComposesReordersAndKeepsExclusions) {
  const std::pair<std::u32string, std::u32string> cases[] = {
      {U"\u1100\u1161\u11A8", U"\uAC01"},        // Hangul L V T
      {U"\uAC00\u11A8", U"\uAC01"},              // Hangul LV T
      {U"a\u0323\u0302", U"\u1EAD"},             // already in canonical order
      {U"a\u0302\u0323", U"\u1EAD"},             // reordered by combining class first
      {U"\u0958", U"\u0915\u093C"},              // a composition exclusion stays decomposed
      {U"\u212B", U"\u00C5"},                    // a singleton decomposes and recomposes to its target
      {U"e\u0301\u0301", U"\u00E9\u0301"},       // the second acute is blocked by the first
      {U"\u0301e", U"\u0301e"},                  // a leading non-starter has nothing to compose with
      {U"\U0001D15E", U"\U0001D157\U0001D165"},  // excluded outside the BMP
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(unicode::to_nfc(input), expected);
}

TEST(Nfc, LongRunsOfCombiningMarksStayInOrder) {
  std::u32string text = U"a";
  for (int i = 0; i < 50000; ++i) text += (i % 2 == 0) ? U'\u0323' : U'\u0301';
  std::u32string normalized = unicode::to_nfc(text);
  // Class 220 (U+0323) sorts before class 230 (U+0301), stably; "a" and the first U+0323 compose to U+1EA1, which
  // has no composite with U+0301: U+1EA1, 24999 x U+0323, 25000 x U+0301.
  ASSERT_EQ(normalized.size(), 50000u);
  EXPECT_EQ(normalized[0], U'\u1EA1');
  EXPECT_EQ(normalized[24999], U'\u0323');
  EXPECT_EQ(normalized[25000], U'\u0301');
}

TEST(UnicodeTables, NameTheirVersion) { EXPECT_EQ(unicode::version(), "17.0.0"); }

struct HostCase {
  std::string input;
  std::optional<std::string> host;
};

TEST(DomainToAscii, ProcessesNamesAsTheUrlStandardDoes) {
  const HostCase cases[] = {
      {"\xE2\x99\xA5.net", "xn--g6h.net"},  // a symbol UTS 46 keeps
      {"\xE2\x98\x95", "xn--53h"},          // an emoji
      {"\xC3\x9F.com", "xn--zca.com"},      // sharp s is a deviation character, kept by nontransitional processing
      {"\xE1\xBA\x9E.com", "xn--zca.com"},  // capital sharp s maps to U+00DF (Unicode 15.1 on)
      {"\xD3\x80.com", "xn--s5a.com"},      // U+04C0 maps to U+04CF (Unicode 16.0)
      {"look\xE1\xA0\x8Eout.net", "lookout.net"},  // U+180E is ignored (Unicode 16.0)
      {"XN--ZCA.Example", "xn--zca.example"},      // an ASCII name is only lowered
      {"xn--ab-", "xn--ab-"},                      // an ASCII name cannot fail, not even with Punycode of ASCII only
      {"xn--zca.XN--", "xn--zca.xn--"},            // nor with empty Punycode
      {"xn--ab-.\xC3\xA4", std::nullopt},          // in a name that is not ASCII, the A-labels are decoded and checked
      {"xn--zca.xn--.\xC3\xA4", std::nullopt},
      {"XN--ZCA.\xC3\xA4", "xn--zca.xn--4ca"},
      {"a.xn--tda\xC3\xA4", std::nullopt},  // an A-label that is not ASCII
      {"%C0%AF.example", std::nullopt},     // ill-formed UTF-8 counts as U+FFFD, which is disallowed
      {"ex%C3%A4mple", "xn--exmple-cua"},   // percent-encoded UTF-8 is decoded first
      {"a\xE3\x80\x82"
       "b",
       "a.b"},  // an ideographic full stop separates labels
  };
  for (const HostCase& test_case : cases) {
    Result<std::string> host = parse_host(test_case.input, false);
    if (test_case.host) {
      EXPECT_EQ(host.value_or("failure: " + (host ? std::string() : host.error().message)), *test_case.host)
          << test_case.input;
    } else {
      EXPECT_FALSE(host.has_value()) << test_case.input << " gave " << *host;
    }
  }
}

// The bidi rule holds for every label of a name that has a right-to-left character, ASCII labels included.
TEST(DomainToAscii, AppliesTheBidiRuleToEveryLabelOfABidiDomainName) {
  const HostCase cases[] = {
      {"0a.\u05D0", std::nullopt},  // an LTR label must start with L
      {"a0.\u05D0", "a0.xn--4db"},
      {"1.\u064A", std::nullopt},
      {"a1.\u064A", "a1.xn--mhb"},
      {"\u05D0.1a", std::nullopt},
      {"\u05D0.a1", "xn--4db.a1"},
      {"\u05D0.a-", std::nullopt},  // an LTR label must end with L or EN
      {"\u05D0.a-b", "xn--4db.a-b"},
      {"\u0627.&", std::nullopt},  // a label must start with L, R or AL
      {"\u0627.a&b", "xn--mgb.a&b"},
      {"\u05D0"
       "1\u0661",
       std::nullopt},  // an RTL label has EN or AN, not both
      {"\u05D0"
       "1",
       "xn--1-zhc"},
      {"0a.b", "0a.b"},  // a name without a right-to-left character is no bidi domain name
  };
  for (const HostCase& test_case : cases) {
    std::string address = "https://" + test_case.input + "/";
    Result<Url> url = parse(address);
    if (test_case.host) {
      EXPECT_EQ(url ? url->hostname() : "failure: " + url.error().message, *test_case.host) << address;
    } else {
      EXPECT_FALSE(url.has_value()) << address << " gave " << url->hostname();
    }
  }
}

TEST(DomainToAscii, HostileLengthsStillGiveTheRightName) {
  // One label of 300000 code points (no DNS length limit applies) and 100000 short labels.
  std::string long_label;
  for (int i = 0; i < 100000; ++i)
    long_label +=
        "\xC3\xA4"
        "b\xE4\xB8\xAD";
  Result<std::string> host = parse_host(long_label, false);
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(host->starts_with("xn--"));
  EXPECT_EQ(punycode::decode(host->substr(4))->size(), 300000u);

  std::string many_labels;
  for (int i = 0; i < 100000; ++i) many_labels += "\xC3\xA4.";
  host = parse_host(many_labels, false);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->size(), 100000u * std::string("xn--4ca.").size());
}

}  // namespace
}  // namespace ervo::url
