/*
 * Parses the constructor string, widens its loose components in place and then creates the
 * pattern, passing on the error of either step.
 */
#include "core/url/capability_pattern.hpp"

namespace ervo::url {

Result<UrlPattern> compile_capability_pattern(std::string_view text) {
  auto init = parse_constructor_string(text);
  if (!init) return std::unexpected(init.error());
  // Refused before widening, since no base URL can supply the protocol.
  if (!init->protocol) return fail("invalid pattern: relative pattern without a base URL");
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  return UrlPattern::create(*init);
}

}  // namespace ervo::url
