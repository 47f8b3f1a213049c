// The URL pattern of a capability's remote pages. Compiled when the grants are built; matching is pure computation.
#pragma once

#include <string_view>

#include "core/url/url_pattern.hpp"
#include "os/error.hpp"

namespace ervo::url {

// Reads `text` as a URL Pattern constructor string without a base URL, then adjusts it the way capabilities want
// it, in this order: a missing or empty search becomes "*", so does a missing or empty hash, and a missing, empty
// or "/" pathname becomes "*". "https://site/*" therefore admits every path, query and fragment of that origin, and
// only the scheme's default port (the port component stays the empty string).
Result<UrlPattern> compile_capability_pattern(std::string_view text);

}  // namespace ervo::url
