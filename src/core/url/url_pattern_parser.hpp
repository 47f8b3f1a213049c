// The pattern half of the URL Pattern Standard: the tokenizer, the pattern parser, and the generation of a regular
// expression and of a pattern string from a part list. Pure computation: any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/error.hpp"

namespace ervo::url::pattern {

enum class TokenType { open, close, regexp, name, char_, escaped_char, other_modifier, asterisk, end, invalid_char };

struct Token {
  TokenType type;
  std::size_t index;  // in code points
  std::string value;  // UTF-8
};

enum class TokenizePolicy { strict, lenient };

enum class PartType { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class PartModifier { none, optional, zero_or_more, one_or_more };

struct Part {
  PartType type = PartType::fixed_text;
  std::string value;
  PartModifier modifier = PartModifier::none;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// Options of one component: the delimiter and prefix code points ("" or one ASCII character) and ignore case.
struct Options {
  std::string delimiter_code_point;
  std::string prefix_code_point;
  bool ignore_case = false;
};

inline Options default_options() { return {}; }
inline Options hostname_options() { return {".", "", false}; }
inline Options pathname_options() { return {"/", "/", false}; }

using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

inline constexpr std::string_view full_wildcard_regexp_value = ".*";

std::u32string to_code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view code_points);

// Tokenize. Failures (only with the strict policy) are type errors with a message.
Result<std::vector<Token>> tokenize(std::u32string_view input, TokenizePolicy policy);

// Parse a pattern string.
Result<std::vector<Part>> parse_pattern_string(std::string_view input, const Options& options,
                                               const EncodingCallback& encoding_callback);

struct RegularExpressionAndNames {
  std::string regular_expression;
  std::vector<std::string> name_list;
};

// Generate a regular expression and name list.
RegularExpressionAndNames generate_regular_expression_and_name_list(const std::vector<Part>& part_list,
                                                                    const Options& options);

// Generate a pattern string.
std::string generate_pattern_string(const std::vector<Part>& part_list, const Options& options);

// Generate a segment wildcard regexp.
std::string generate_segment_wildcard_regexp(const Options& options);

std::string escape_pattern_string(std::string_view input);
std::string escape_regexp_string(std::string_view input);

// Is a valid name code point: ECMAScript IdentifierStart (first) or IdentifierPart.
bool is_valid_name_code_point(char32_t code_point, bool first);

}  // namespace ervo::url::pattern
