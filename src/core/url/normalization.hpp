// Unicode Normalization Form C over code points. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace ervo::url::unicode {

// Canonical decomposition, canonical ordering, then canonical composition. Time grows with the length times the log
// of the longest run of combining marks.
std::u32string to_nfc(std::u32string_view input);

}  // namespace ervo::url::unicode
