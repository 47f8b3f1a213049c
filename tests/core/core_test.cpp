// Z85 and the invoke key, processMs, text helpers and the trace line formats.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "commands/bench_trace.hpp"
#include "core/invoke_key.hpp"
#include "core/start_instant.hpp"
#include "core/text.hpp"
#include "core/z85.hpp"

namespace ervo {
namespace {

// Each group of four bytes is read as one big-endian number and written as five base-85 digits,
// highest first. The first group is 0x864FD26F = 2253378159; divided by 85^4 = 52200625 it gives
// 43, which is "H" in the alphabet.
TEST(Z85, EncodesTheReferenceVector) {
  // The test vector of ZeroMQ RFC 32.
  const std::array<std::uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  auto text = z85_encode(bytes);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "HelloWorld");
}

// Empty input is a success with empty text. The last two rows sit on either side of a carry: 84 is
// the highest digit, "#", and 85 becomes 1 * 85 + 0, written "00010". Leading zero digits are
// kept, so four bytes always give five characters.
TEST(Z85, EncodesExtremeGroups) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0, 0, 0, 0}, "00000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "%nSc0"},
      {{0, 0, 0, 84}, "0000#"},
      {{0, 0, 0, 85}, "00010"},
  };
  for (const auto& c : cases) {
    auto text = z85_encode(c.bytes);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

// There is no padding: an incomplete last group is refused, also after complete ones, as with 17 =
// 4 * 4 + 1.
TEST(Z85, RefusesALengthThatIsNotAMultipleOfFour) {
  for (const std::size_t length : {1u, 2u, 3u, 5u, 17u}) {
    const std::vector<std::uint8_t> bytes(length, 7);
    EXPECT_FALSE(z85_encode(bytes).has_value()) << length;
  }
}

// Twenty characters are four groups of five and so stand for 16 bytes.
TEST(InvokeKey, IsTwentyZ85CharactersAndFreshEachTime) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto key = generate_invoke_key();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 20u);
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
    seen.insert(*key);
  }
  // The set drops duplicates, so it reaches eight only if no key came up twice.
  EXPECT_EQ(seen.size(), 8u);
}

// The borrow row goes from 10.999000000 to 11.998999999: the nanoseconds differ by -1, so one
// second is borrowed, leaving 999999999 ns and thus 999 ms. The last row is 18446744073709551615 *
// 1000 + 999, which would wrap in 64 bits. An end before the start gives 0, not a huge unsigned
// number.
TEST(ProcessMs, TruncatesAndNeverGoesBelowZero) {
  const struct {
    Instant start;
    Instant end;
    // Held as text because the result of the last row does not fit any 64-bit integer.
    const char* expected;
  } cases[] = {
      {{10, 0}, {10, 0}, "0"},
      {{10, 0}, {10, 999'999}, "0"},
      {{10, 0}, {10, 1'000'000}, "1"},
      {{10, 0}, {10, 1'999'999}, "1"},  // truncated, never rounded up
      {{10, 999'999'999}, {11, 0}, "0"},
      {{10, 999'000'000}, {11, 998'999'999}, "999"},  // borrow from the seconds
      {{10, 500'000'000}, {12, 499'999'999}, "1999"},
      {{0, 0}, {3, 141'592'653}, "3141"},
      {{11, 0}, {10, 0}, "0"},  // the clock reads earlier than the start
      {{10, 5}, {10, 4}, "0"},
      {{0, 0}, {18'446'744'073'709'551'615u, 999'999'999}, "18446744073709551615999"},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_decimal(milliseconds_between(c.start, c.end)), c.expected)
        << c.start.seconds << "." << c.start.nanoseconds << " -> " << c.end.seconds << "." << c.end.nanoseconds;
  }
}

TEST(ProcessMs, MonotonicClockDoesNotRunBackwards) {
  const Instant first = Instant::now();
  const Instant second = Instant::now();
  // The nanoseconds are a fraction of a second and must stay below one full second; the comparison
  // below depends on it. Two equal readings are accepted, since the clock may not advance between
  // the calls.
  EXPECT_LT(first.nanoseconds, 1'000'000'000u);
  EXPECT_TRUE(second.seconds > first.seconds ||
              (second.seconds == first.seconds && second.nanoseconds >= first.nanoseconds));
}

// A "%" without two hex digits after it is kept as it stands. In "%2541" the "%25" becomes "%",
// and the "41" behind it is not read again. The result is plain bytes: it may contain a NUL or, as
// with "%FF", be invalid UTF-8.
TEST(Text, PercentDecodesBytes) {
  const struct {
    const char* input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%41%62c", "Abc"},
      {"%e2%80%a6", "\xE2\x80\xA6"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%2541", "%41"},  // decoded once only
      {"a%00b", std::string("a\0b", 3)},
      {"%FF", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::percent_decode(c.input), c.expected) << c.input;
}

// The number of replacements follows how far a sequence could still be valid. "\xE2\x80" is a
// proper beginning and counts once. After 0xED only 0x80 to 0x9F may follow, so in "\xED\xA0\x80"
// each of the three bytes is replaced by itself.
TEST(Text, RepairsInvalidUtf8WithReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf" + r},
      {"\xFF\xFE", r + r},
      {"\xE2\x80", r},  // truncated sequence: one replacement
      {"\xE2\x80x", r + "x"},
      {"\xED\xA0\x80", r + r + r},          // surrogate code point
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.input), c.expected);
    // Ties the two functions together: text is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(TraceLines, LaunchLineEscapesOnlyWhatJsonRequires) {
  const struct {
    std::string url;
    std::string line;
  } cases[] = {
      {"https://studio.example/studio", R"([bench] {"phase":"launch","url":"https://studio.example/studio"})"},
      {"  https://a.test/  ", R"([bench] {"phase":"launch","url":"  https://a.test/  "})"},
      {"", R"([bench] {"phase":"launch","url":""})"},
      {"https://a.test/\"q\"\\x", R"([bench] {"phase":"launch","url":"https://a.test/\"q\"\\x"})"},
      {"a\tb\nc\rd\x01\x1F\x7F", R"([bench] {"phase":"launch","url":"a\tb\nc\rd\u0001\u001f)"
                                 "\x7F"
                                 R"("})"},
      {"https://t\xC3\xA9st/\xE2\x80\xA6/</script>",
       "[bench] {\"phase\":\"launch\",\"url\":\"https://t\xC3\xA9st/\xE2\x80\xA6/</script>\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::format_launch_line(c.url), c.line);
}

// processMs is written as a bare number. The report text is appended as it is, so its quotes stay
// unescaped and a line break in it splits the output over two lines.
TEST(TraceLines, PageLoadAndReportLines) {
  EXPECT_EQ(commands::format_page_load_line(0), R"([bench] {"phase":"page_load","processMs":0})");
  EXPECT_EQ(commands::format_page_load_line(1234), R"([bench] {"phase":"page_load","processMs":1234})");
  EXPECT_EQ(commands::format_report_line(""), "[bench] ");
  EXPECT_EQ(commands::format_report_line("a\nb \"raw\""), "[bench] a\nb \"raw\"");
}

}  // namespace
}  // namespace ervo
