// Membership of code points in a Unicode property as PCRE2 knows it (the same data its \p{...} matches with), for the
// translation of case-insensitive classes, which must know the property's members among the code points that have
// other cases. Any thread.
#pragma once

#include <string_view>
#include <vector>

#include "os/error.hpp"

namespace ervo::url::regex {

// For each of `code_points`, whether the PCRE2 escape `escape` (such as "\p{Lu}" or "\p{sc:Greek}") matches it.
// Fails when PCRE2 does not know the property.
Result<std::vector<bool>> property_members(std::string_view escape, const std::vector<char32_t>& code_points);

}  // namespace ervo::url::regex
