/*
 * Reads a component's pattern string into a list of parts and writes such a list back out, either
 * as a regular expression with its group names or as a normalized pattern string. Input goes from
 * UTF-8 to code points, then through the tokenizer to the parser, which joins plain text, pairs
 * groups with their prefix, suffix and modifier, and passes fixed text through the caller's
 * encoding callback. Both generators work on the finished parts alone. Tokenizer and parser
 * objects hold the state of one run and give their result away at its end, so each call makes a
 * new one.
 */
#include "core/url/url_pattern_parser.hpp"

#include <algorithm>
#include <optional>

#include "core/url/concat.hpp"

namespace ervo::url::pattern {
namespace {

// Both ends belong to the range.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "core/url/identifier_ranges.inc"

// Binary search, so the table must be sorted by first and its ranges must not overlap. The range
// just before the first one that starts after code_point is the only candidate: with {10,20} and
// {30,40}, 25 selects {10,20} and fails because 25 > 20.
template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t code_point) {
  const CodePointRange* end = ranges + N;
  const CodePointRange* it = std::upper_bound(ranges, end, code_point,
                                              [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return it != ranges && code_point <= (it - 1)->last;
}

Result<std::vector<Token>> type_error(std::string message) { return fail(concat({"invalid pattern: ", message})); }

// The tokenizer's state.
class Tokenizer {
 public:
  // Keeps only a view of the input, which must outlive run().
  Tokenizer(std::u32string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

  // Tokenize.
  Result<std::vector<Token>> run() {
    // Each branch either returns an error or adds a token whose next position lies beyond index_,
    // which is what ends the loop.
    while (index_ < input_.size()) {
      seek_and_get_next_code_point(index_);
      if (code_point_ == U'*') {
        add_token_with_default_position_and_length(TokenType::asterisk);
        continue;
      }
      if (code_point_ == U'+' || code_point_ == U'?') {
        add_token_with_default_position_and_length(TokenType::other_modifier);
        continue;
      }
      if (code_point_ == U'\\') {
        // A backslash as the last code point has nothing to escape.
        if (index_ == input_.size() - 1) {
          if (!process_tokenizing_error(next_index_, index_)) return error();
          continue;
        }
        // The value starts after the backslash while the token's index stays on it: in "a\*" the
        // token has index 1 and value "*".
        std::size_t escaped_index = next_index_;
        get_next_code_point();
        add_token_with_default_length(TokenType::escaped_char, next_index_, escaped_index);
        continue;
      }
      if (code_point_ == U'{') {
        add_token_with_default_position_and_length(TokenType::open);
        continue;
      }
      if (code_point_ == U'}') {
        add_token_with_default_position_and_length(TokenType::close);
        continue;
      }
      if (code_point_ == U':') {
        if (!tokenize_name()) return error();
        continue;
      }
      if (code_point_ == U'(') {
        if (!tokenize_regexp()) return error();
        continue;
      }
      add_token_with_default_position_and_length(TokenType::char_);
    }
    // The closing token has an empty value. The parser relies on it to have a token to look at
    // until parsing is complete.
    add_token_with_default_length(TokenType::end, index_, index_);
    return std::move(token_list_);
  }

 private:
  Result<std::vector<Token>> error() const { return type_error(error_message_); }

  // Scans the longest run of name code points after the ":". For ":id/x" the scan stops at
  // position 3, giving the value "id". A ":" with no name after it is an error, or under the
  // lenient policy a one-character invalid token.
  bool tokenize_name() {
    std::size_t name_position = next_index_;
    std::size_t name_start = name_position;
    while (name_position < input_.size()) {
      seek_and_get_next_code_point(name_position);
      // The first code point has stricter rules, so ":a1" is a name but ":1" is not.
      bool first_code_point = name_position == name_start;
      if (!is_valid_name_code_point(code_point_, first_code_point)) break;
      name_position = next_index_;
    }
    if (name_position <= name_start) return process_tokenizing_error(name_start, index_);
    add_token_with_default_length(TokenType::name, name_position, name_start);
    return true;
  }

  // Finds the ")" that balances the opening one. Returns false only when tokenizing has to stop;
  // under the lenient policy a bad group yields an invalid token for the "(" alone, and scanning
  // resumes right after it.
  bool tokenize_regexp() {
    int depth = 1;
    std::size_t regexp_position = next_index_;
    std::size_t regexp_start = regexp_position;
    // Set once an invalid token has been added, so that the checks after the loop do not add a
    // second token for the same "(".
    bool error = false;
    while (regexp_position < input_.size()) {
      seek_and_get_next_code_point(regexp_position);
      if (code_point_ >= 0x80) {
        if (!process_tokenizing_error(regexp_start, index_)) return false;
        error = true;
        break;
      }
      // The value is later placed between parentheses, where a leading "?" would turn the
      // capturing group into another kind of group.
      if (regexp_position == regexp_start && code_point_ == U'?') {
        if (!process_tokenizing_error(regexp_start, index_)) return false;
        error = true;
        break;
      }
      if (code_point_ == U'\\') {
        if (regexp_position == input_.size() - 1) {
          if (!process_tokenizing_error(regexp_start, index_)) return false;
          error = true;
          break;
        }
        // The escaped character is stepped over here, so "\)" and "\(" leave the depth unchanged.
        get_next_code_point();
        if (code_point_ >= 0x80) {
          if (!process_tokenizing_error(regexp_start, index_)) return false;
          error = true;
          break;
        }
        regexp_position = next_index_;
        continue;
      }
      if (code_point_ == U')') {
        --depth;
        if (depth == 0) {
          regexp_position = next_index_;
          break;
        }
      } else if (code_point_ == U'(') {
        ++depth;
        if (regexp_position == input_.size() - 1) {
          if (!process_tokenizing_error(regexp_start, index_)) return false;
          error = true;
          break;
        }
        std::size_t temporary_position = next_index_;
        get_next_code_point();
        // Only "(?" may be nested. A plain "(" would add a capture that has no entry in the name
        // list, and the later group values would shift against their names.
        if (code_point_ != U'?') {
          if (!process_tokenizing_error(regexp_start, index_)) return false;
          error = true;
          break;
        }
        // Undoes the look ahead, so the loop goes on with the "?" itself.
        next_index_ = temporary_position;
      }
      regexp_position = next_index_;
    }
    if (error) return true;
    // The input ended before the parentheses balanced, as in "(ab".
    if (depth != 0) return process_tokenizing_error(regexp_start, index_);
    // regexp_position is past the closing ")", hence the extra 1: "(ab)" has start 1 and position
    // 4, so length 2.
    std::size_t regexp_length = regexp_position - regexp_start - 1;
    if (regexp_length == 0) return process_tokenizing_error(regexp_start, index_);
    add_token(TokenType::regexp, regexp_position, regexp_start, regexp_length);
    return true;
  }

  // Does no bounds check. Callers must make sure that next_index_ is inside the input, which is
  // why the backslash and "(" cases test for the last position first.
  void get_next_code_point() {
    code_point_ = input_[next_index_];
    ++next_index_;
  }

  void seek_and_get_next_code_point(std::size_t index) {
    next_index_ = index;
    get_next_code_point();
  }

  // index_ is still the start of the current token when the token is stored and moves on only
  // afterwards. Positions count code points, not bytes; the value is a UTF-8 copy, so tokens do
  // not depend on the input.
  void add_token(TokenType type, std::size_t next_position, std::size_t value_position, std::size_t value_length) {
    token_list_.push_back(Token{type, index_, to_utf8(input_.substr(value_position, value_length))});
    index_ = next_position;
  }

  void add_token_with_default_length(TokenType type, std::size_t next_position, std::size_t value_position) {
    add_token(type, next_position, value_position, next_position - value_position);
  }

  void add_token_with_default_position_and_length(TokenType type) {
    add_token_with_default_length(type, next_index_, index_);
  }

  // Process a tokenizing error: false when the policy is strict and tokenizing has to stop.
  bool process_tokenizing_error(std::size_t next_position, std::size_t value_position) {
    if (policy_ == TokenizePolicy::strict) {
      // Callers pass index_ as value_position, so the message names the start of the token, not
      // the place where the scan failed.
      error_message_ = concat({"unexpected character at position ", std::to_string(value_position)});
      return false;
    }
    add_token_with_default_length(TokenType::invalid_char, next_position, value_position);
    return true;
  }

  std::u32string_view input_;
  TokenizePolicy policy_;
  std::vector<Token> token_list_;
  std::size_t index_ = 0;
  std::size_t next_index_ = 0;
  char32_t code_point_ = 0;
  std::string error_message_;
};

// The pattern parser's state.
class PatternParser {
 public:
  // Options and callback are held by reference and must outlive the parser.
  PatternParser(const Options& options, const EncodingCallback& encoding_callback)
      : options_(options),
        encoding_callback_(encoding_callback),
        segment_wildcard_regexp_(generate_segment_wildcard_regexp(options)) {}

  // Parse a pattern string.
  Result<std::vector<Part>> run(std::string_view input) {
    // The temporary code point string lives until the end of this statement, which is enough
    // because the tokens own their text.
    auto tokens = tokenize(to_code_points(input), TokenizePolicy::strict);
    if (!tokens) return std::unexpected(tokens.error());
    token_list_ = std::move(*tokens);
    while (index_ < token_list_.size()) {
      // One character is taken before a group is looked for, because it may be the group's prefix.
      // With "/" as the prefix code point, "/a/:id" collects "/a" as fixed text, and the second
      // "/" becomes the prefix of "id".
      const Token* char_token = try_to_consume_token(TokenType::char_);
      const Token* name_token = try_to_consume_token(TokenType::name);
      const Token* regexp_or_wildcard_token = try_to_consume_regexp_or_wildcard_token(name_token);
      if (name_token != nullptr || regexp_or_wildcard_token != nullptr) {
        std::string prefix;
        if (char_token != nullptr) prefix = char_token->value;
        // Any other character before a group is ordinary text: "a*" becomes the fixed text "a" and
        // a wildcard without a prefix.
        if (!prefix.empty() && prefix != options_.prefix_code_point) {
          pending_fixed_value_ += prefix;
          prefix.clear();
        }
        // Collected text must become a part before the group does, or the parts would be out of
        // order.
        if (auto status = maybe_add_part_from_pending_fixed_value(); !status) return std::unexpected(status.error());
        const Token* modifier_token = try_to_consume_modifier_token();
        if (auto status = add_part(prefix, name_token, regexp_or_wildcard_token, "", modifier_token); !status) {
          return std::unexpected(status.error());
        }
        continue;
      }
      const Token* fixed_token = char_token;
      if (fixed_token == nullptr) fixed_token = try_to_consume_token(TokenType::escaped_char);
      if (fixed_token != nullptr) {
        pending_fixed_value_ += fixed_token->value;
        continue;
      }
      const Token* open_token = try_to_consume_token(TokenType::open);
      if (open_token != nullptr) {
        // Inside braces the prefix and suffix can be any text, not just the prefix code point.
        // Braces do not nest, since a second "{" is neither text nor the required "}".
        std::string prefix = consume_text();
        name_token = try_to_consume_token(TokenType::name);
        regexp_or_wildcard_token = try_to_consume_regexp_or_wildcard_token(name_token);
        std::string suffix = consume_text();
        if (auto status = consume_required_token(TokenType::close); !status) return std::unexpected(status.error());
        const Token* modifier_token = try_to_consume_modifier_token();
        if (auto status = add_part(prefix, name_token, regexp_or_wildcard_token, suffix, modifier_token); !status) {
          return std::unexpected(status.error());
        }
        continue;
      }
      // Only the end token is acceptable here. A stray "}" or a modifier with nothing to modify,
      // such as the "+" in "a+", fails with its position.
      if (auto status = maybe_add_part_from_pending_fixed_value(); !status) return std::unexpected(status.error());
      if (auto status = consume_required_token(TokenType::end); !status) return std::unexpected(status.error());
    }
    return std::move(part_list_);
  }

 private:
  // The returned pointer refers into token_list_, which must therefore stay unchanged while parts
  // are being built. Without a match nothing is consumed.
  const Token* try_to_consume_token(TokenType type) {
    const Token& next_token = token_list_[index_];
    if (next_token.type != type) return nullptr;
    ++index_;
    return &next_token;
  }

  // An asterisk is a modifier directly after a group and a wildcard elsewhere, so "**" is a
  // wildcard repeated zero or more times.
  const Token* try_to_consume_modifier_token() {
    const Token* token = try_to_consume_token(TokenType::other_modifier);
    if (token != nullptr) return token;
    return try_to_consume_token(TokenType::asterisk);
  }

  // After a name the asterisk is left for the modifier: ":id*" is a repeated "id", not a name
  // followed by a wildcard.
  const Token* try_to_consume_regexp_or_wildcard_token(const Token* name_token) {
    const Token* token = try_to_consume_token(TokenType::regexp);
    if (name_token == nullptr && token == nullptr) token = try_to_consume_token(TokenType::asterisk);
    return token;
  }

  Status consume_required_token(TokenType type) {
    if (try_to_consume_token(type) == nullptr) {
      return fail(
          concat({"invalid pattern: unexpected token at position ", std::to_string(token_list_[index_].index)}));
    }
    return {};
  }

  std::string consume_text() {
    std::string result;
    while (true) {
      const Token* token = try_to_consume_token(TokenType::char_);
      if (token == nullptr) token = try_to_consume_token(TokenType::escaped_char);
      if (token == nullptr) break;
      result += token->value;
    }
    return result;
  }

  // Passes the whole run of collected text to the callback at once, so neighbouring characters and
  // escapes are encoded together and form a single part.
  Status maybe_add_part_from_pending_fixed_value() {
    if (pending_fixed_value_.empty()) return {};
    auto encoded_value = encoding_callback_(pending_fixed_value_);
    if (!encoded_value) return std::unexpected(encoded_value.error());
    pending_fixed_value_.clear();
    part_list_.push_back(Part{PartType::fixed_text, std::move(*encoded_value), PartModifier::none, "", "", ""});
    return {};
  }

  // Fixed text parts have an empty name. They cause no clash because the caller's name is never
  // empty.
  bool is_duplicate_name(std::string_view name) const {
    return std::any_of(part_list_.begin(), part_list_.end(), [&](const Part& part) { return part.name == name; });
  }

  // Add a part.
  Status add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard_token,
                  const std::string& suffix, const Token* modifier_token) {
    PartModifier modifier = PartModifier::none;
    if (modifier_token != nullptr) {
      if (modifier_token->value == "?") modifier = PartModifier::optional;
      if (modifier_token->value == "*") modifier = PartModifier::zero_or_more;
      if (modifier_token->value == "+") modifier = PartModifier::one_or_more;
    }
    // Braces around plain text without a modifier change nothing, so the text joins its
    // surroundings: "a{b}c" gives one part, "abc". The suffix is empty here because the prefix has
    // already taken all the text.
    if (name_token == nullptr && regexp_or_wildcard_token == nullptr && modifier == PartModifier::none) {
      pending_fixed_value_ += prefix;
      return {};
    }
    if (auto status = maybe_add_part_from_pending_fixed_value(); !status) return status;
    if (name_token == nullptr && regexp_or_wildcard_token == nullptr) {
      // An empty group such as "{}?" adds no part.
      if (prefix.empty()) return {};
      auto encoded_value = encoding_callback_(prefix);
      if (!encoded_value) return std::unexpected(encoded_value.error());
      part_list_.push_back(Part{PartType::fixed_text, std::move(*encoded_value), modifier, "", "", ""});
      return {};
    }
    std::string regexp_value;
    if (regexp_or_wildcard_token == nullptr) {
      regexp_value = segment_wildcard_regexp_;
    } else if (regexp_or_wildcard_token->type == TokenType::asterisk) {
      regexp_value = full_wildcard_regexp_value;
    } else {
      regexp_value = regexp_or_wildcard_token->value;
    }
    PartType type = PartType::regexp;
    // A group written out with exactly a wildcard's expression becomes that wildcard. With "/" as
    // the delimiter, "([^\/]+?)" is stored as a segment wildcard with an empty value, so later
    // steps see one form.
    if (regexp_value == segment_wildcard_regexp_) {
      type = PartType::segment_wildcard;
      regexp_value.clear();
    } else if (regexp_value == full_wildcard_regexp_value) {
      type = PartType::full_wildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token != nullptr) {
      name = name_token->value;
    } else if (regexp_or_wildcard_token != nullptr) {
      name = std::to_string(next_numeric_name_);
      ++next_numeric_name_;
    }
    if (is_duplicate_name(name)) return fail(concat({"invalid pattern: duplicate group name ", name}));
    auto encoded_prefix = encoding_callback_(prefix);
    if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
    auto encoded_suffix = encoding_callback_(suffix);
    if (!encoded_suffix) return std::unexpected(encoded_suffix.error());
    part_list_.push_back(
        Part{type, std::move(regexp_value), modifier, std::move(name), std::move(*encoded_prefix), *encoded_suffix});
    return {};
  }

  const Options& options_;
  const EncodingCallback& encoding_callback_;
  std::string segment_wildcard_regexp_;
  std::vector<Token> token_list_;
  std::size_t index_ = 0;
  std::vector<Part> part_list_;
  std::string pending_fixed_value_;
  unsigned next_numeric_name_ = 0;
};

// The inverse of the mapping in add_part. The same signs work as regular expression quantifiers,
// so both generators use it.
std::string_view modifier_to_string(PartModifier modifier) {
  switch (modifier) {
    case PartModifier::zero_or_more:
      return "*";
    case PartModifier::optional:
      return "?";
    case PartModifier::one_or_more:
      return "+";
    case PartModifier::none:
      break;
  }
  return "";
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Replaces ill-formed UTF-8 with U+FFFD instead of failing, so the result holds no surrogates and
// nothing above U+10FFFF.
std::u32string to_code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4.
    char32_t code_point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    // Rejects stray continuation bytes, 0xC0 and 0xC1, which could only begin overlong forms, and
    // leads above 0xF4, which would exceed U+10FFFF.
    bool valid = lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4);
    std::size_t k = 1;
    for (; valid && k < length; ++k) {
      if (i + k >= utf8.size() || (static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code_point = (code_point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    // An overlong form (a code point written with more bytes than it needs) is ill-formed, like a surrogate.
    const bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
    if (!valid || overlong || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
      out += U'\uFFFD';
      // Skips only the bytes accepted so far. E2 82 41 stops at k = 2, giving one U+FFFD, and the
      // 41 is then read as "A".
      i += std::max<std::size_t>(k, 1);
      continue;
    }
    out += code_point;
    i += length;
  }
  return out;
}

// Expects valid code points and checks nothing, which holds for output of to_code_points. U+20AC
// becomes E2 82 AC.
std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_valid_name_code_point(char32_t code_point, bool first) {
  if (code_point < 0x80) {
    bool letter = (code_point >= U'a' && code_point <= U'z') || (code_point >= U'A' && code_point <= U'Z') ||
                  code_point == U'$' || code_point == U'_';
    return first ? letter : letter || (code_point >= U'0' && code_point <= U'9');
  }
  // The zero width non-joiner and joiner may continue a name but not begin one, as in ECMAScript
  // identifiers.
  if (!first && (code_point == 0x200C || code_point == 0x200D)) return true;
  return first ? in_ranges(identifier_start_ranges, code_point) : in_ranges(identifier_part_ranges, code_point);
}

Result<std::vector<Token>> tokenize(std::u32string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).run();
}

Result<std::vector<Part>> parse_pattern_string(std::string_view input, const Options& options,
                                               const EncodingCallback& encoding_callback) {
  return PatternParser(options, encoding_callback).run(input);
}

// Needs at least one character and takes as few as possible. The parser compares group text with
// this exact string to recognise segment wildcards, so both must keep using this function.
std::string generate_segment_wildcard_regexp(const Options& options) {
  return concat({"[^", escape_regexp_string(options.delimiter_code_point), "]+?"});
}

// Working byte by byte is fine for UTF-8, since the escaped characters are ASCII and never occur
// inside a multi-byte sequence.
std::string escape_regexp_string(std::string_view input) {
  std::string result;
  for (char c : input) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) result += '\\';
    result += c;
  }
  return result;
}

// Escapes the characters that have a meaning in pattern syntax, so the text reads back as plain
// text. The set differs from the regular expression one: ":" is included, "." is not.
std::string escape_pattern_string(std::string_view input) {
  std::string result;
  for (char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) result += '\\';
    result += c;
  }
  return result;
}

// Each part other than fixed text adds one capture and one name in the same order, so names and
// group values can be paired by index. The anchors make the expression cover the whole input.
RegularExpressionAndNames generate_regular_expression_and_name_list(const std::vector<Part>& part_list,
                                                                    const Options& options) {
  std::string result = "^";
  std::vector<std::string> name_list;
  for (const Part& part : part_list) {
    std::string_view modifier = modifier_to_string(part.modifier);
    if (part.type == PartType::fixed_text) {
      if (part.modifier == PartModifier::none) {
        result += escape_regexp_string(part.value);
      } else {
        // The group does not capture, which keeps the captures in step with the names.
        result += concat({"(?:", escape_regexp_string(part.value), ")"});
        result += modifier;
      }
      continue;
    }
    name_list.push_back(part.name);
    std::string regexp_value = part.value;
    if (part.type == PartType::segment_wildcard) {
      regexp_value = generate_segment_wildcard_regexp(options);
    } else if (part.type == PartType::full_wildcard) {
      regexp_value = full_wildcard_regexp_value;
    }
    bool single = part.modifier == PartModifier::none || part.modifier == PartModifier::optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single) {
        // ECMAScript refuses the one repetition of an optional group when it would match nothing, which leaves the
        // group undefined; PCRE2 takes it and sets the group to "". For the full wildcard, "(.+)?" means the same
        // on both.
        if (part.type == PartType::full_wildcard && part.modifier == PartModifier::optional) regexp_value = ".+";
        result += concat({"(", regexp_value, ")"});
        result += modifier;
      } else {
        // The repetition sits inside the capture, so the value is the whole repeated run and not
        // just its last round.
        result += concat({"((?:", regexp_value, ")"});
        result += modifier;
        result += ")";
      }
      continue;
    }
    std::string prefix = escape_regexp_string(part.prefix);
    std::string suffix = escape_regexp_string(part.suffix);
    if (single) {
      // Prefix and suffix stay outside the capture but under the modifier. "/:id?" gives
      // "(?:\/([^\/]+?))?", so the slash is optional along with the value and is not part of it.
      result += concat({"(?:", prefix, "(", regexp_value, ")", suffix, ")"});
      result += modifier;
      continue;
    }
    // The first value is followed by any number of suffix, prefix and value rounds, all within one
    // capture. For "/:id+" the input "/a/b/c" captures "a/b/c": inner separators are kept, the
    // outer prefix is not.
    result +=
        concat({"(?:", prefix, "((?:", regexp_value, ")(?:", suffix, prefix, "(?:", regexp_value, "))*)", suffix, ")"});
    // The expression above already requires one round, so zero or more only needs the whole of it
    // to be optional.
    if (part.modifier == PartModifier::zero_or_more) result += "?";
  }
  result += "$";
  return {std::move(result), std::move(name_list)};
}

// Writes the shortest notation that the cases below allow, adding braces where neighbouring parts
// would otherwise be read differently by the parser.
std::string generate_pattern_string(const std::vector<Part>& part_list, const Options& options) {
  std::string result;
  for (std::size_t index = 0; index < part_list.size(); ++index) {
    const Part& part = part_list[index];
    const Part* previous_part = index > 0 ? &part_list[index - 1] : nullptr;
    const Part* next_part = index + 1 < part_list.size() ? &part_list[index + 1] : nullptr;
    std::string_view modifier = modifier_to_string(part.modifier);
    if (part.type == PartType::fixed_text) {
      if (part.modifier == PartModifier::none) {
        result += escape_pattern_string(part.value);
        continue;
      }
      result += concat({"{", escape_pattern_string(part.value), "}"});
      result += modifier;
      continue;
    }
    // Names that start with a digit come from the parser's numbering and are not written out.
    bool custom_name = part.name.empty() || !is_ascii_digit(part.name[0]);
    // Only the prefix code point is picked up as a prefix without braces; any other prefix, or any
    // suffix, needs them.
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix_code_point);
    // A bare name would absorb what follows. Name "id" before the text "b" must be written
    // "{:id}b", as ":idb" is a different name, and before an unnamed group ":id(x)" would make
    // that group the name's own expression.
    if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard &&
        part.modifier == PartModifier::none && next_part != nullptr && next_part->prefix.empty() &&
        next_part->suffix.empty()) {
      if (next_part->type == PartType::fixed_text) {
        std::u32string next_value = to_code_points(next_part->value);
        if (!next_value.empty() && is_valid_name_code_point(next_value[0], false)) needs_grouping = true;
      } else if (!next_part->name.empty() && is_ascii_digit(next_part->name[0])) {
        needs_grouping = true;
      }
    }
    // Text ending in the prefix code point would lose it to this group, so "/{:id}" keeps its
    // braces. The check for an empty prefix code point is needed because every string ends with
    // the empty string.
    if (!needs_grouping && part.prefix.empty() && previous_part != nullptr &&
        previous_part->type == PartType::fixed_text && !previous_part->value.empty() &&
        std::string_view(previous_part->value).ends_with(options.prefix_code_point) &&
        !options.prefix_code_point.empty()) {
      needs_grouping = true;
    }
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += concat({":", part.name});
    if (part.type == PartType::regexp) {
      result += concat({"(", part.value, ")"});
    } else if (part.type == PartType::segment_wildcard && !custom_name) {
      // An unnamed segment wildcard has no short notation; the parser turns this text back into
      // one.
      result += concat({"(", generate_segment_wildcard_regexp(options), ")"});
    } else if (part.type == PartType::full_wildcard) {
      // A bare "*" is written only where it reads as a wildcard. After a name, or directly after a
      // group without a modifier, it would be taken as a modifier, so the expression is spelled
      // out in parentheses.
      if (!custom_name && (previous_part == nullptr || previous_part->type == PartType::fixed_text ||
                           previous_part->modifier != PartModifier::none || needs_grouping || !part.prefix.empty())) {
        result += "*";
      } else {
        result += "(";
        result += full_wildcard_regexp_value;
        result += ")";
      }
    }
    // Inside the braces the suffix could still extend the name. Name "id" with the suffix "b" is
    // written "{:id\b}", where the backslash ends the name.
    if (part.type == PartType::segment_wildcard && custom_name && !part.suffix.empty()) {
      std::u32string suffix = to_code_points(part.suffix);
      if (is_valid_name_code_point(suffix[0], false)) result += "\\";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    // Comes after the closing brace, so that it applies to prefix, group and suffix together.
    result += modifier;
  }
  return result;
}

}  // namespace ervo::url::pattern
