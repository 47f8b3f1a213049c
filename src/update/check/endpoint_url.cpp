/*
 * Parses addresses into a request form and a display form, and escapes text for use in them.
 */
#include "update/check/endpoint_url.hpp"

#include "core/url/percent_encoding.hpp"
#include "core/url/url.hpp"

namespace ervo::update {

Result<AbsoluteUrl> parse_absolute_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  AbsoluteUrl result{parsed->href(), parsed->scheme, {}};
  // href was copied above, so the request address keeps the password and only the display form
  // loses it.
  parsed->password.clear();
  result.display = parsed->href();
  return result;
}

std::string percent_encode_component(std::string_view text) {
  return url::percent_encode(text, url::EncodeSet::component);
}

}  // namespace ervo::update
