// Extended grapheme clusters (UAX #29, "Grapheme Cluster Boundaries"), from the Unicode 17.0.0 tables kept in
// grapheme_tables.inc (generate_grapheme_tables.py; scripts/update-unicode-tables.sh makes them anew): the units
// that a reader sees as one character, such as "e" with a combining accent, a flag, or a family emoji.
#pragma once

#include <cstddef>
#include <string_view>

namespace ervo::grapheme {

// The Unicode release of the tables.
std::string_view unicode_version();

// The end (a byte offset) of the extended grapheme cluster of `text` that starts at byte `at` (< text.size()). Each
// maximal ill-formed UTF-8 subsequence is a cluster of its own. Any thread.
std::size_t cluster_end(std::string_view text, std::size_t at);

}  // namespace ervo::grapheme
