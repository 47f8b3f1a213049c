/*
 * Compiles the escape once, then matches it against each code point as a subject of its own:
 * element i of the result answers for `code_points[i]`.
 */
#include "core/url/property_members.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/url/pcre2_handles.hpp"  // PCRE2 itself, 8-bit
#include "core/url/url_pattern_parser.hpp"
#include "os/error.hpp"

namespace ervo::url::regex {

Result<std::vector<bool>> property_members(std::string_view escape, const std::vector<char32_t>& code_points) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const CodePointer code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(escape.data()), escape.size(),
                                       PCRE2_UTF | PCRE2_ANCHORED, &error_code, &error_offset, nullptr));
  if (!code) return fail("invalid property name");
  // Only the return code is read, so one offset pair is enough.
  const MatchDataPointer data(pcre2_match_data_create(1, nullptr));
  if (!data) return fail("out of memory");
  std::vector<bool> members(code_points.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    std::string subject = pattern::to_utf8(std::u32string(1, code_points[i]));
    // The subject must be well-formed UTF-8, as PCRE2_NO_UTF_CHECK skips the check. Errors are
    // negative, so they count as non-members, like no match.
    members[i] = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_NO_UTF_CHECK, data.get(), nullptr) > 0;
  }
  return members;
}

}  // namespace ervo::url::regex
