// The Unicode properties that UTS 46 processing reads, from tables generated out of one Unicode release (kept in
// idna_tables.inc, see generate_idna_tables.py). Every lookup is a binary search over runs of code points. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ervo::url::unicode {

// The Unicode version of the tables.
std::string_view version();

// A code point's IDNA status for nontransitional processing without STD3 rules: deviation characters and the
// disallowed_STD3_* statuses are already resolved to valid and mapped.
enum class IdnaStatus : std::uint8_t { valid, ignored, mapped, disallowed };
IdnaStatus idna_status(char32_t code_point);

// Appends the IDNA mapping of `code_point` to `out`: its replacement when mapped, nothing when ignored, the code point
// itself otherwise.
void append_idna_mapping(char32_t code_point, std::u32string& out);

// Bidi_Class, with the classes that the bidi rule does not tell apart folded into `other`.
enum class BidiClass : std::uint8_t { L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM, other };
BidiClass bidi_class(char32_t code_point);

// Joining_Type: U non-joining, C join-causing, D dual-joining, L left-joining, R right-joining, T transparent.
enum class JoiningType : std::uint8_t { U, C, D, L, R, T };
JoiningType joining_type(char32_t code_point);

std::uint8_t canonical_combining_class(char32_t code_point);
inline constexpr std::uint8_t virama_combining_class = 9;

// General_Category is one of Mn, Mc, Me.
bool is_mark(char32_t code_point);

// The full canonical decomposition of `code_point` (Hangul syllables excluded), or an empty view when it has none.
std::u32string_view canonical_decomposition(char32_t code_point);

// The primary composite of the pair, or 0 when the pair does not compose (Hangul syllables excluded).
char32_t primary_composite(char32_t first, char32_t second);

}  // namespace ervo::url::unicode
