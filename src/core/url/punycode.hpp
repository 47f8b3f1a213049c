// Punycode (RFC 3492) without the "xn--" prefix. Any thread.
//
// Labels have no length limit here (the URL Standard checks no DNS lengths), so both directions place code points
// through a Fenwick tree instead of the RFC's insertions into the output: time grows with n log n, not n squared.
// Every step that would pass 2^32 - 1, the RFC's maxint for 32-bit arithmetic, fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ervo::url::punycode {

// The Punycode form of `input`; nothing on overflow.
std::optional<std::string> encode(std::u32string_view input);

// The code points that `input` encodes; nothing when it is not valid Punycode (a basic code point after the last
// delimiter or outside it, a digit missing, an overflow, a result above U+10FFFF or a basic code point encoded).
std::optional<std::u32string> decode(std::string_view input);

}  // namespace ervo::url::punycode
