// The few URL operations the updater needs, in one place: absolute-URL parsing and percent-encoding.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ervo::update {

struct AbsoluteUrl {
  std::string href;    // the serialized URL, as it is requested
  std::string scheme;  // lower case, without ":"
  // The serialized URL without its password, for messages: a password given in the user-info is never shown.
  std::string display;
};

// Parses `text` as an absolute URL (no base). The error message is the URL parser's. Any thread.
Result<AbsoluteUrl> parse_absolute_url(std::string_view text);

// Percent-encodes `text` for use inside a URL component (the URL Standard's component percent-encode set). Any thread.
std::string percent_encode_component(std::string_view text);

}  // namespace ervo::update
