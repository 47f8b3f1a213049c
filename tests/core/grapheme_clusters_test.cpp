// Extended grapheme clusters against the Unicode Character Database's own cases (GraphemeBreakTest, kept beside this
// file by generate_grapheme_tables.py), and the UTF-8 units they are made of.
#include "core/grapheme_clusters.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"

#ifndef ERVO_GRAPHEME_BREAK_TEST
#error "ERVO_GRAPHEME_BREAK_TEST must name the GraphemeBreakTest cases"
#endif

namespace ervo {
namespace {

// Encodes without any check: surrogates and values above U+10FFFF are the caller's to avoid. The
// thresholds are the first code points that need two, three and four bytes.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: its top four bits go into the lead byte, then six
    // bits into each byte after it.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Gives the end offset of each cluster. The start of the text is not listed, the last entry is the
// text's size, and an empty text gives an empty list.
std::vector<std::size_t> boundaries(std::string_view text) {
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < text.size();) {
    // The loop ends only because cluster_end returns an offset beyond the one it was given, for
    // ill-formed bytes too.
    at = grapheme::cluster_end(text, at);
    found.push_back(at);
  }
  return found;
}

TEST(GraphemeClusters, EveryCaseOfTheUnicodeTestFileMatches) {
  EXPECT_EQ(grapheme::unicode_version(), "17.0.0");
  std::ifstream file(ERVO_GRAPHEME_BREAK_TEST);
  ASSERT_TRUE(file) << ERVO_GRAPHEME_BREAK_TEST;
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    // "÷ 0020 × 0308 ÷ 0020 ÷": code points in hex, each gap marked ÷ (a boundary) or × (none).
    std::istringstream tokens(line);
    std::string token;
    std::string text;
    std::vector<std::size_t> expected;
    while (tokens >> token) {
      if (token == "\u00f7") {
        // The mark at the start of a line stands before any text and is skipped, since
        // boundaries() does not report offset 0. The example line above gives {3, 4}: one byte for
        // 0020, two for 0308, one for 0020.
        if (!text.empty()) expected.push_back(text.size());
      } else if (token != "\u00d7") {
        // Any other token must start as a hexadecimal number, or stoul throws; a comment is
        // therefore possible only on a line of its own.
        append_utf8(text, static_cast<char32_t>(std::stoul(token, nullptr, 16)));
      }
    }
    EXPECT_EQ(boundaries(text), expected) << line;
    ++cases;
  }
  // Without this, an empty or cut-off file would pass with hardly a case compared.
  EXPECT_GT(cases, 1000);
}

// The literal is split before the "a" because a hex escape takes in every hex digit that follows
// it.
TEST(GraphemeClusters, IllFormedBytesAreClustersOfTheirOwn) {
  // "e", then E2 82 (a three-byte sequence cut short), then a combining acute accent that follows it.
  const std::string text =
      "e\xE2\x82\xCC\x81"
      "a\xFF";
  // The accent stays alone at 3 to 5: it joins neither the broken sequence before it nor the "e"
  // before that.
  EXPECT_EQ(boundaries(text), (std::vector<std::size_t>{1, 3, 5, 6, 7}));
}

TEST(Utf8Units, CodePointsAndMaximalIllFormedSubsequences) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool well_formed;
  };
  // The length of an ill-formed unit is the longest start of a valid sequence. E2 82 could still
  // have been completed, so it counts 2. ED A0 (a surrogate) and F4 90 (above U+10FFFF) go wrong
  // at the second byte, so only the first counts.
  for (const Case& c :
       {Case{"a", U'a', 1, true}, Case{"\xC3\xA9", U'\u00E9', 2, true}, Case{"\xE2\x82\xAC", U'\u20AC', 3, true},
        Case{"\xF0\x9F\x98\x80", U'\U0001F600', 4, true}, Case{"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
        Case{"\xE2\x82", 0, 2, false}, Case{"\xED\xA0\x80", 0, 1, false}, Case{"\xC0\xAF", 0, 1, false},
        Case{"\xF4\x90\x80\x80", 0, 1, false}, Case{"\x80", 0, 1, false}}) {
    const text::Utf8Unit unit = text::utf8_unit_at(c.bytes, 0);
    EXPECT_EQ(unit.code_point, c.code_point) << c.bytes;
    EXPECT_EQ(unit.length, c.length) << c.bytes;
    EXPECT_EQ(unit.well_formed, c.well_formed) << c.bytes;
  }
}

}  // namespace
}  // namespace ervo
