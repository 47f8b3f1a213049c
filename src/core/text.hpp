// Byte-level text helpers: UTF-8 checks and repair, one-line diagnostics, percent-decoding, JSON string escaping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ervo::text {

bool is_valid_utf8(std::string_view bytes);

// One code point of UTF-8 text, or one maximal ill-formed subsequence (Unicode's "maximal subpart" rule).
struct Utf8Unit {
  char32_t code_point = 0;  // 0 when not well formed
  std::size_t length = 1;   // in bytes, at least 1
  bool well_formed = false;
};

// The unit that starts at byte `pos` (< bytes.size()) of `bytes`.
Utf8Unit utf8_unit_at(std::string_view bytes, std::size_t pos);

// `bytes` with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD (the WHATWG "UTF-8 decode without BOM"
// replacement rule); valid UTF-8 comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// `text` as one line of valid UTF-8 for a diagnostic: ill-formed UTF-8 becomes U+FFFD, and control characters
// (U+0000 to U+001F, U+007F, U+0080 to U+009F, U+2028, U+2029), which outside input can carry, are written as escapes
// ("\n", "\r", "\t", otherwise "\u{XX}"), so that nothing splits or hides the line. Any thread.
std::string one_line(std::string_view text);

// Percent-decodes `input` (WHATWG URL Standard "percent-decode"): "%" followed by two hex digits becomes that byte,
// every other byte stays. The result is raw bytes and may not be valid UTF-8.
std::string percent_decode(std::string_view input);

// `value` as a JSON string literal with its quotes: the double quote, the backslash and U+0000 to U+001F are
// escaped, every other byte is written unchanged.
std::string json_quote(std::string_view value);

}  // namespace ervo::text
