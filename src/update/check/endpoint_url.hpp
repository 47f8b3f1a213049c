// The few URL operations the updater needs, in one place: absolute-URL parsing and percent-encoding.
#pragma once

#include <string>
#include <string_view>

#include "os/error.hpp"
#include "os/http/http_client.hpp"

namespace ervo::update {

using os::http::AbsoluteUrl;

// Parses `text` as an absolute URL (no base). The error message is the URL parser's. Any thread.
Result<AbsoluteUrl> parse_absolute_url(std::string_view text);

// Percent-encodes `text` for use inside a URL component (the URL Standard's component percent-encode set). Any thread.
std::string percent_encode_component(std::string_view text);

}  // namespace ervo::update
