#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/url/property_members.hpp"

#include <pcre2.h>

#include <memory>
#include <string>

#include "core/url/url_pattern_parser.hpp"

namespace ervo::url::regex {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

Result<std::vector<bool>> property_members(std::string_view escape, const std::vector<char32_t>& code_points) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::unique_ptr<pcre2_code, CodeDeleter> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(escape.data()),
                                                              escape.size(), PCRE2_UTF | PCRE2_ANCHORED, &error_code,
                                                              &error_offset, nullptr));
  if (!code) return fail("invalid property name");
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  if (!data) return fail("out of memory");
  std::vector<bool> members(code_points.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    std::string subject = pattern::to_utf8(std::u32string(1, code_points[i]));
    members[i] = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_NO_UTF_CHECK, data.get(), nullptr) > 0;
  }
  return members;
}

}  // namespace ervo::url::regex
