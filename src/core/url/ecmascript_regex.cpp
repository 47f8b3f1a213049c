#include "core/url/ecmascript_regex.hpp"

#include <cstdio>
#include <optional>

#include "core/url/concat.hpp"
#include "core/url/url_pattern_parser.hpp"

namespace ervo::url::regex {
namespace {

// ECMAScript's WhiteSpace and LineTerminator code points, the members of \s.
constexpr std::string_view white_space_members =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";
constexpr std::string_view any_but_line_terminator = "[^\\n\\r\\x{2028}\\x{2029}]";

std::string hex_escape(char32_t code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(code_point));
  return buffer;
}

bool is_hex_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_syntax_character(char32_t c) {
  return std::u32string_view(U"^$\\.*+?()[]{}|/").find(c) != std::u32string_view::npos;
}

class Translator {
 public:
  explicit Translator(std::string_view ecmascript) : input_(pattern::to_code_points(ecmascript)) {}

  Result<std::string> run() {
    while (position_ < input_.size()) {
      if (auto s = translate_atom(); !s) return std::unexpected(s.error());
    }
    return std::move(out_);
  }

 private:
  Error error(std::string_view why) const { return Error{std::string(why)}; }
  std::optional<char32_t> peek(std::size_t ahead = 0) const {
    if (position_ + ahead >= input_.size()) return std::nullopt;
    return input_[position_ + ahead];
  }
  bool next_is(std::u32string_view text) const {
    return std::u32string_view(input_).substr(position_).starts_with(text);
  }

  Status translate_atom() {
    char32_t c = input_[position_];
    switch (c) {
      case '\\':
        return translate_escape(false);
      case '.':
        ++position_;
        out_ += any_but_line_terminator;
        return {};
      case '[':
        return translate_class();
      case '(':
        return translate_group_start();
      case '*':
      case '+':
      case '?':
        ++position_;
        out_ += pattern::to_utf8(std::u32string(1, c));
        return after_quantifier();
      case '{':
        return translate_brace();
      default:
        ++position_;
        out_ += pattern::to_utf8(std::u32string(1, c));
        return {};
    }
  }

  // A lazy "?" may follow a quantifier; PCRE2's possessive "+" is a syntax error in ECMAScript.
  Status after_quantifier() {
    if (peek() == U'?') {
      ++position_;
      out_ += '?';
    } else if (peek() == U'+') {
      return std::unexpected(error("nothing to repeat"));
    }
    return {};
  }

  Status translate_brace() {
    std::size_t start = position_;
    ++position_;
    bool digits = false;
    while (peek() && ((*peek() >= '0' && *peek() <= '9') || *peek() == ',')) {
      digits = true;
      ++position_;
    }
    if (!digits || peek() != U'}') return std::unexpected(error("lone quantifier brackets"));
    ++position_;
    out_ += pattern::to_utf8(std::u32string_view(input_).substr(start, position_ - start));
    return after_quantifier();
  }

  Status translate_group_start() {
    ++position_;
    out_ += '(';
    if (peek() != U'?') return {};
    for (std::u32string_view allowed : {U"?:", U"?=", U"?!", U"?<=", U"?<!"}) {
      if (next_is(allowed)) {
        out_ += pattern::to_utf8(allowed);
        position_ += allowed.size();
        return {};
      }
    }
    if (next_is(U"?<")) {
      out_ += "?<";
      position_ += 2;
      while (peek() && *peek() != '>') {
        out_ += pattern::to_utf8(std::u32string(1, *peek()));
        ++position_;
      }
      return {};
    }
    return std::unexpected(error("invalid group"));
  }

  // \uXXXX, a surrogate pair of two of them, or \u{...}; the position is after "\u".
  Result<char32_t> unicode_escape() {
    if (peek() == U'{') {
      ++position_;
      char32_t value = 0;
      std::size_t digits = 0;
      while (peek() && is_hex_digit(*peek())) {
        value = value * 16 + hex_value(*peek());
        if (value > 0x10FFFF) return std::unexpected(error("invalid Unicode escape"));
        ++position_;
        ++digits;
      }
      if (digits == 0 || peek() != U'}') return std::unexpected(error("invalid Unicode escape"));
      ++position_;
      return value;
    }
    auto four = [this]() -> std::optional<char32_t> {
      char32_t value = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        if (!peek(i) || !is_hex_digit(*peek(i))) return std::nullopt;
        value = value * 16 + hex_value(*peek(i));
      }
      position_ += 4;
      return value;
    };
    auto lead = four();
    if (!lead) return std::unexpected(error("invalid Unicode escape"));
    if (*lead >= 0xD800 && *lead <= 0xDBFF && next_is(U"\\u")) {
      std::size_t saved = position_;
      position_ += 2;
      auto trail = four();
      if (trail && *trail >= 0xDC00 && *trail <= 0xDFFF) return 0x10000 + ((*lead - 0xD800) << 10) + (*trail - 0xDC00);
      position_ = saved;
    }
    return *lead;
  }

  static char32_t hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
  }

  // \p{...} or \P{...}; the position is after the letter.
  Status property_escape(bool negated) {
    if (peek() != U'{') return std::unexpected(error("invalid property name"));
    std::size_t end = std::u32string_view(input_).find(U'}', position_);
    if (end == std::u32string_view::npos) return std::unexpected(error("invalid property name"));
    std::string body = pattern::to_utf8(std::u32string_view(input_).substr(position_ + 1, end - position_ - 1));
    position_ = end + 1;
    std::size_t equals = body.find('=');
    if (equals != std::string::npos) {
      std::string name = body.substr(0, equals);
      std::string value = body.substr(equals + 1);
      if (name == "General_Category" || name == "gc") {
        body = value;
      } else if (name == "Script" || name == "sc") {
        body = "sc:" + value;
      } else if (name == "Script_Extensions" || name == "scx") {
        body = "scx:" + value;
      } else {
        return std::unexpected(error("invalid property name"));
      }
    }
    out_ += concat({negated ? "\\P{" : "\\p{", body, "}"});
    return {};
  }

  Status translate_escape(bool in_class) {
    ++position_;
    if (!peek()) return std::unexpected(error("\\ at end of pattern"));
    char32_t c = *peek();
    ++position_;
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        out_ += '\\';
        out_ += static_cast<char>(c);
        return {};
      case 'b':
      case 'B':
        if (in_class && c == 'b') {
          out_ += "\\x{8}";
        } else if (in_class) {
          return std::unexpected(error("invalid class escape"));
        } else {
          out_ += '\\';
          out_ += static_cast<char>(c);
        }
        return {};
      case 's':
        out_ += in_class ? std::string(white_space_members) : concat({"[", white_space_members, "]"});
        return {};
      case 'S':
        out_ += in_class ? std::string("\\S") : concat({"[^", white_space_members, "]"});
        return {};
      case 'v':
        out_ += "\\x{B}";
        return {};
      case '0':
        if (peek() && *peek() >= '0' && *peek() <= '9') return std::unexpected(error("invalid decimal escape"));
        out_ += "\\x{0}";
        return {};
      case 'c':
        if (!peek() || !is_ascii_letter(*peek())) return std::unexpected(error("invalid unicode escape"));
        out_ += hex_escape(*peek() % 32);
        ++position_;
        return {};
      case 'x': {
        if (!peek() || !peek(1) || !is_hex_digit(*peek()) || !is_hex_digit(*peek(1))) {
          return std::unexpected(error("invalid escape"));
        }
        out_ += hex_escape(hex_value(*peek()) * 16 + hex_value(*peek(1)));
        position_ += 2;
        return {};
      }
      case 'u': {
        auto value = unicode_escape();
        if (!value) return std::unexpected(value.error());
        out_ += hex_escape(*value);
        return {};
      }
      case 'p':
      case 'P':
        return property_escape(c == 'P');
      case 'k':
        if (in_class) return std::unexpected(error("invalid escape"));
        out_ += "\\k";
        return {};
      case 'q':
        return std::unexpected(error("class string disjunctions are not supported"));
      default:
        break;
    }
    if (c >= '1' && c <= '9' && !in_class) {
      out_ += '\\';
      out_ += static_cast<char>(c);
      while (peek() && *peek() >= '0' && *peek() <= '9') {
        out_ += static_cast<char>(*peek());
        ++position_;
      }
      return {};
    }
    if (is_syntax_character(c) || (in_class && c == '-')) {
      out_ += hex_escape(c);
      return {};
    }
    return std::unexpected(error("invalid escape"));
  }

  // A class, with the `v` flag's nesting: nested classes that are plain unions are flattened into the outer one.
  Status translate_class() {
    ++position_;
    out_ += '[';
    if (peek() == U'^') {
      ++position_;
      out_ += '^';
    }
    return translate_class_body();
  }

  // Nested classes are counted, not recursed into, so that deep nesting costs no stack.
  Status translate_class_body() {
    std::size_t depth = 0;
    while (true) {
      if (!peek()) return std::unexpected(error("missing /"));
      char32_t c = *peek();
      if (c == ']') {
        ++position_;
        if (depth == 0) {
          out_ += ']';
          return {};
        }
        --depth;
        continue;
      }
      if (next_is(U"--") || next_is(U"&&")) {
        return std::unexpected(error("class set operations are not supported"));
      }
      if (c == '[') {
        if (peek(1) == U'^') return std::unexpected(error("negated nested classes are not supported"));
        ++position_;
        ++depth;
        continue;
      }
      if (c == '\\') {
        if (auto s = translate_escape(true); !s) return s;
        continue;
      }
      ++position_;
      out_ += pattern::to_utf8(std::u32string(1, c));
    }
  }

  std::u32string input_;
  std::size_t position_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> to_pcre2_pattern(std::string_view ecmascript) { return Translator(ecmascript).run(); }

}  // namespace ervo::url::regex
