// Owning handles of PCRE2's compiled patterns and match data (8-bit library). Any thread.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <memory>

namespace ervo::url::regex {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using CodePointer = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPointer = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace ervo::url::regex
