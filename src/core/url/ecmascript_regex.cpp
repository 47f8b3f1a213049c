/*
 * Translates an ECMAScript regular expression, with the class syntax of the `v` flag, into PCRE2
 * syntax in one pass from left to right. A Translator holds the pattern as code points, and its
 * handlers share a read position and an output string: each consumes one construct and appends the
 * PCRE2 spelling. Bracketed classes take a longer path, in which operands are collected as sets on
 * a stack of frames, combined, and written out when the outermost bracket closes. The first error
 * ends the translation and discards the partial output. Constructs that PCRE2 would accept with
 * another meaning are rejected or respelled.
 */
#include "core/url/ecmascript_regex.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "core/url/concat.hpp"
#include "core/url/url_pattern_parser.hpp"

namespace ervo::url::regex {
namespace {

// ECMAScript's WhiteSpace and LineTerminator code points, the members of \s.
constexpr std::string_view white_space_members =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";
// Spelled out because what PCRE2's own dot excludes depends on its newline setting.
constexpr std::string_view any_but_line_terminator = "[^\\n\\r\\x{2028}\\x{2029}]";

// Writes a code point by number, so that it cannot act as syntax inside or outside a bracket: "-"
// becomes \x{2D}. Even eight hex digits, the most a 32-bit value needs, fit the buffer with the
// terminator.
std::string hex_escape(char32_t code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(code_point));
  return buffer;
}

bool is_hex_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The characters that may follow a backslash to stand for themselves; "/" is among them because
// ECMAScript allows \/ as well.
bool is_syntax_character(char32_t c) {
  return std::u32string_view(U"^$\\.*+?()[]{}|/").find(c) != std::u32string_view::npos;
}

class Translator {
 public:
  explicit Translator(std::string_view ecmascript) : input_(pattern::to_code_points(ecmascript)) {}

  Result<std::string> run() {
    // Each successful handler moves the position forward by at least one code point, so the loop
    // ends.
    while (position_ < input_.size()) {
      if (auto s = translate_atom(); !s) return std::unexpected(s.error());
    }
    // Moves the result out of the member, so a Translator serves for one run.
    return std::move(out_);
  }

 private:
  Error error(std::string_view why) const { return Error{std::string(why)}; }
  // Past the end this gives nullopt, which compares unequal to any character, so tests such as
  // `peek() == U'?'` need no separate bounds check.
  std::optional<char32_t> peek(std::size_t ahead = 0) const {
    if (position_ + ahead >= input_.size()) return std::nullopt;
    return input_[position_ + ahead];
  }
  bool next_is(std::u32string_view text) const {
    return std::u32string_view(input_).substr(position_).starts_with(text);
  }

  Status translate_atom() {
    // Needs at least one code point left, which the loop in run guarantees.
    char32_t c = input_[position_];
    switch (c) {
      case '\\':
        return translate_escape();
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
      // Closing brackets that belong to a class or a counted quantifier are consumed by their own
      // handlers, so one that arrives here has no partner.
      case ']':
      case '}':
        return std::unexpected(error("lone quantifier brackets"));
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
    // "{2,5}" passes and is copied as it stands, while "{}", "{a}" and an unclosed "{2" are
    // refused: the `v` flag does not allow a bare brace as a literal.
    if (!digits || peek() != U'}') return std::unexpected(error("lone quantifier brackets"));
    ++position_;
    out_ += pattern::to_utf8(std::u32string_view(input_).substr(start, position_ - start));
    return after_quantifier();
  }

  Status translate_group_start() {
    ++position_;
    out_ += '(';
    // A plain "(" opens a capturing group; its contents and the closing parenthesis are left to
    // later calls of translate_atom.
    if (peek() != U'?') return {};
    // Only these prefixes and named groups get through, which keeps out PCRE2 extensions such as
    // "(?>" and "(?|". The lookbehinds must be tried before the "?<" test below, or "(?<=a)" would
    // be taken for a group name.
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
      // Stops in front of ">", which translate_atom then copies as an ordinary character, so
      // "(?<year>" comes out unchanged.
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
        // Tested after each digit, so a long run of digits is refused before the value can
        // overflow.
        if (value > 0x10FFFF) return std::unexpected(error("invalid Unicode escape"));
        ++position_;
        ++digits;
      }
      if (digits == 0 || peek() != U'}') return std::unexpected(error("invalid Unicode escape"));
      ++position_;
      return value;
    }
    // Reads four hex digits and moves the position only when all four are there, so a failed try
    // consumes nothing.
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
      // The second escape was no trail surrogate, so it is handed back to be translated separately
      // and the lead is returned alone.
      position_ = saved;
    }
    return *lead;
  }

  static char32_t hex_value(char32_t c) {
    // The caller must have checked the character with is_hex_digit. Setting bit 0x20 turns an
    // upper-case letter into lower case, so "F" and "f" both give 15.
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
  }

  // \p{...} or \P{...}; the position is after the letter.
  Result<std::string> property_escape(bool negated) {
    if (peek() != U'{') return std::unexpected(error("invalid property name"));
    std::size_t end = std::u32string_view(input_).find(U'}', position_);
    if (end == std::u32string_view::npos) return std::unexpected(error("invalid property name"));
    std::string body = pattern::to_utf8(std::u32string_view(input_).substr(position_ + 1, end - position_ - 1));
    position_ = end + 1;
    // PCRE2 spells these properties differently: \p{gc=Lu} becomes \p{Lu} and \p{Script=Greek}
    // becomes \p{sc:Greek}. A body without "=" is copied as it is, and a name other than the three
    // known ones is an error.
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
    return concat({negated ? "\\P{" : "\\p{", body, "}"});
  }

  // An escape outside a class.
  Status translate_escape() {
    ++position_;
    if (!peek()) return std::unexpected(error("\\ at end of pattern"));
    char32_t c = *peek();
    // From here the position is after the escape letter, as unicode_escape and property_escape
    // expect.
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
        out_ += '\\';
        out_ += static_cast<char>(c);
        return {};
      // Expanded into a bracket because PCRE2's own \s covers a different set of characters.
      case 's':
        out_ += concat({"[", white_space_members, "]"});
        return {};
      case 'S':
        out_ += concat({"[^", white_space_members, "]"});
        return {};
      // In PCRE2 \v stands for a whole class of vertical white space, while in ECMAScript it is
      // the single character U+000B.
      case 'v':
        out_ += "\\x{B}";
        return {};
      case '0':
        // A digit after \0 would make it an octal escape, which ECMAScript forbids in this mode.
        if (peek() && *peek() >= '0' && *peek() <= '9') return std::unexpected(error("invalid decimal escape"));
        out_ += "\\x{0}";
        return {};
      case 'c':
        if (!peek() || !is_ascii_letter(*peek())) return std::unexpected(error("invalid unicode escape"));
        // The remainder maps both cases of a letter to the same control code: "J" is 74 and "j" is
        // 106, and both give 10, a line feed.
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
      case 'P': {
        auto property = property_escape(c == 'P');
        if (!property) return std::unexpected(property.error());
        out_ += *property;
        return {};
      }
      // Copies just the two characters; the "<name>" after them passes through translate_atom as
      // ordinary characters.
      case 'k':
        out_ += "\\k";
        return {};
      default:
        break;
    }
    // A backreference takes all the digits that follow, so \12 refers to group 12 and not to group
    // 1 followed by a "2".
    if (c >= '1' && c <= '9') {
      out_ += '\\';
      out_ += static_cast<char>(c);
      while (peek() && *peek() >= '0' && *peek() <= '9') {
        out_ += static_cast<char>(*peek());
        ++position_;
      }
      return {};
    }
    if (is_syntax_character(c)) {
      out_ += hex_escape(c);
      return {};
    }
    // Unknown escapes are refused and not passed on, since letters such as \A and \K have a
    // meaning of their own in PCRE2.
    return std::unexpected(error("invalid escape"));
  }

  // --- classes of the `v` flag (ClassSetExpression) ---------------------------------------------------------------
  //
  // A class is a set of code points and strings. Its strings come only from \q{...} and are kept as literals; its
  // code points become a PCRE2 fragment that matches exactly one code point of the set: plain members in one
  // bracket, a nested class as an alternative, A && B as (?=A)B, A -- B as (?!B)A, a negated class as (?!A) before
  // any code point. A nested class that is a plain union merges into its parent's bracket, so nesting costs neither
  // stack here nor parentheses in PCRE2. The order of members and alternatives does not matter (each matches one
  // code point), so unions merge the smaller side into the larger one; set operations nest fragments, which is
  // bounded by max_operation_nesting.

  static constexpr std::size_t max_operation_nesting = 32;

  // The code points of the set are those matched by `members` or by `alternatives`; with both
  // empty the set has none. `strings` adds the multi-character and empty strings.
  struct ClassSet {
    // Each entry starts with a backslash, so joined entries cannot put a bare "^", "]" or "-"
    // where a bracket would read it as syntax.
    std::vector<std::string> members;       // bracket members ("a", "\x{2D}-z", "\d", "\p{L}")
    std::vector<std::string> alternatives;  // fragments that each match one code point
    std::set<std::u32string> strings;       // strings of other than one code point
    std::size_t nesting = 0;                // how deep the set operations in the alternatives nest
    // Also true for a set without any code points, which is why negated() checks `members` as
    // well.
    bool is_plain_union() const { return alternatives.empty(); }
  };

  static std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += part;
    return out;
  }

  // Gives "" when the set has no code points. Callers must test for that, because an empty
  // fragment would match without consuming anything. Several parts are grouped so that the "|"
  // stays inside the fragment.
  static std::string code_point_fragment(const ClassSet& set) {
    std::vector<std::string> parts;
    if (!set.members.empty()) parts.push_back(concat({"[", joined(set.members), "]"}));
    parts.insert(parts.end(), set.alternatives.begin(), set.alternatives.end());
    if (parts.empty()) return "";
    if (parts.size() == 1) return parts[0];
    std::string out = "(?:";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '|';
      out += parts[i];
    }
    return out + ")";
  }

  // Ignores `strings`, so translate_class must refuse a negated class that holds some before it
  // calls this. The result is an alternative, not a member, because a complement cannot join its
  // parent's positive bracket.
  static ClassSet negated(const ClassSet& set) {
    ClassSet out;
    out.nesting = set.nesting + 1;
    if (set.is_plain_union() && !set.members.empty()) {
      out.alternatives.push_back(concat({"[^", joined(set.members), "]"}));
    } else {
      std::string inner = code_point_fragment(set);
      // With nothing to exclude, the complement is any code point: "[^]" becomes (?s:.), where the
      // `s` option lets the dot match line breaks too.
      out.alternatives.push_back(inner.empty() ? "(?s:.)" : concat({"(?:(?!", inner, ")(?s:.))"}));
    }
    return out;
  }

  // Code points are intersected through a lookahead, strings by exact comparison. [\w&&\d] gives
  // (?:(?=[\w])[\d]): the lookahead consumes nothing, so both sides test the same code point.
  static ClassSet intersection(const ClassSet& left, const ClassSet& right) {
    ClassSet out;
    out.nesting = std::max(left.nesting, right.nesting) + 1;
    std::string a = code_point_fragment(left);
    std::string b = code_point_fragment(right);
    if (!a.empty() && !b.empty()) out.alternatives.push_back(concat({"(?:(?=", a, ")", b, ")"}));
    for (const std::u32string& text : left.strings) {
      if (right.strings.contains(text)) out.strings.insert(text);
    }
    // An empty result is kept as a fragment that cannot match, so operations built on it still
    // work: its negation is (?:(?!(?!))(?s:.)), any code point.
    if (out.alternatives.empty() && out.strings.empty()) out.alternatives.push_back("(?!)");
    return out;
  }

  static ClassSet difference(const ClassSet& left, const ClassSet& right) {
    ClassSet out;
    out.nesting = std::max(left.nesting, right.nesting) + 1;
    std::string a = code_point_fragment(left);
    std::string b = code_point_fragment(right);
    // [\w--\d] gives (?:(?![\d])[\w]). An empty right side must not reach the lookahead, because
    // (?!) fails everywhere and would remove the whole left side.
    if (!a.empty()) out.alternatives.push_back(b.empty() ? a : concat({"(?:(?!", b, ")", a, ")"}));
    for (const std::u32string& text : left.strings) {
      if (!right.strings.contains(text)) out.strings.insert(text);
    }
    if (out.alternatives.empty() && out.strings.empty()) out.alternatives.push_back("(?!)");
    return out;
  }

  // Moves the contents of `source` into `target`, swapping first so that the smaller container is
  // the one walked. Deeply nested unions therefore do not copy a growing list again at each level.
  // A set has a merge member and drops duplicates; a vector is appended to and keeps them. The
  // caller must not rely on what remains in `source`.
  template <typename Container>
  static void merge_into(Container& target, Container& source) {
    if (target.size() < source.size()) std::swap(target, source);
    if constexpr (requires { target.merge(source); }) {
      target.merge(source);
    } else {
      for (auto& item : source) target.push_back(std::move(item));
    }
  }

  static void add_to_union(ClassSet& target, ClassSet&& operand) {
    merge_into(target.members, operand.members);
    merge_into(target.alternatives, operand.alternatives);
    merge_into(target.strings, operand.strings);
    // A union adds no level of its own; it takes over the deeper of the two. Negation,
    // intersection and difference are what add one.
    target.nesting = std::max(target.nesting, operand.nesting);
  }

  // The PCRE2 atom for a whole class: its strings longest first (as ECMAScript tries them), then its code points.
  static std::string class_atom(const ClassSet& set) {
    // The set is ordered by content, which would put "ab" before "abc". PCRE2 takes the first
    // alternative that matches, so the longer string has to be moved ahead.
    std::vector<std::u32string> strings(set.strings.begin(), set.strings.end());
    std::sort(strings.begin(), strings.end(), [](const std::u32string& a, const std::u32string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    std::vector<std::string> parts;
    for (const std::u32string& text : strings) {
      std::string literal;
      for (char32_t c : text) literal += hex_escape(c);
      parts.push_back(std::move(literal));
    }
    std::string code_points = code_point_fragment(set);
    if (!code_points.empty()) parts.push_back(std::move(code_points));
    // An empty class, "[]", matches nothing.
    if (parts.empty()) return "(?!)";
    // A lone bracket is already a single atom. Anything else needs the group, or a following
    // quantifier would bind to its last piece: [\q{ab}c]+ becomes (?:\x{61}\x{62}|[\x{63}])+.
    if (parts.size() == 1 && parts[0].starts_with('[') && set.strings.empty()) return parts[0];
    std::string out = "(?:";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '|';
      out += parts[i];
    }
    return out + ")";
  }

  // These characters have a role in class syntax and must be escaped to stand for themselves.
  static bool is_class_set_syntax_character(char32_t c) {
    return std::u32string_view(U"()[]{}/-\\|").find(c) != std::u32string_view::npos;
  }
  // Punctuation that may be escaped inside a class although it is not a syntax character, as in \&
  // or \-.
  static bool is_class_set_reserved_punctuator(char32_t c) {
    return std::u32string_view(U"&-!#%,:;<=>@`~").find(c) != std::u32string_view::npos;
  }
  // Two equal marks in a row, such as "!!", are reserved by the `v` flag, while a single "!" is an
  // ordinary member. At the end of the input the second peek is nullopt and the test fails.
  bool at_reserved_double_punctuator() const {
    auto c = peek();
    return c && peek(1) == c && std::u32string_view(U"&!#$%*+,.:;<=>?@^`~").find(*c) != std::u32string_view::npos;
  }

  // One ClassSetCharacter, or nothing when the input does not hold one here (an error has been set then).
  Result<char32_t> class_set_character() {
    if (!peek()) return std::unexpected(error("missing /"));
    char32_t c = *peek();
    if (c != '\\') {
      if (at_reserved_double_punctuator()) return std::unexpected(error("invalid set operation in character class"));
      if (is_class_set_syntax_character(c)) return std::unexpected(error("invalid character in character class"));
      ++position_;
      return c;
    }
    ++position_;
    if (!peek()) return std::unexpected(error("\\ at end of pattern"));
    c = *peek();
    ++position_;
    switch (c) {
      case 'f':
        return U'\f';
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 't':
        return U'\t';
      case 'v':
        return U'\v';
      // Inside a class \b is a backspace; outside one, translate_escape passes it on as a word
      // boundary.
      case 'b':
        return U'\b';
      case '0':
        if (peek() && *peek() >= '0' && *peek() <= '9') return std::unexpected(error("invalid class escape"));
        return U'\0';
      case 'c':
        if (!peek() || !is_ascii_letter(*peek())) return std::unexpected(error("invalid class escape"));
        ++position_;
        // The position has already moved past the letter, so the letter is one behind it.
        return input_[position_ - 1] % 32;
      case 'x':
        if (!peek() || !peek(1) || !is_hex_digit(*peek()) || !is_hex_digit(*peek(1))) {
          return std::unexpected(error("invalid escape"));
        }
        position_ += 2;
        return hex_value(input_[position_ - 2]) * 16 + hex_value(input_[position_ - 1]);
      case 'u':
        return unicode_escape();
      default:
        break;
    }
    if (is_syntax_character(c) || is_class_set_reserved_punctuator(c)) return c;
    return std::unexpected(error("invalid class escape"));
  }

  // \d, \s, \w, \p{...} and their negations, as a set; the position is at the backslash. Nothing when the escape is
  // no class escape.
  std::optional<Result<ClassSet>> character_class_escape() {
    // The outer optional and the inner Result say different things: nullopt means that another
    // reader should try this input, and the position is then untouched, while an error means that
    // a property escape began here and was malformed.
    if (peek() != U'\\' || !peek(1)) return std::nullopt;
    char32_t c = *peek(1);
    ClassSet set;
    switch (c) {
      case 'd':
      case 'w':
        set.members.push_back(concat({"\\", std::string(1, static_cast<char>(c))}));
        break;
      case 'D':
      case 'W':
        set.alternatives.push_back(concat({"[\\", std::string(1, static_cast<char>(c)), "]"}));
        break;
      case 's':
        set.members.emplace_back(white_space_members);
        break;
      // A negated list cannot be spliced into a positive bracket, so it becomes a fragment of its
      // own.
      case 'S':
        set.alternatives.push_back(concat({"[^", white_space_members, "]"}));
        break;
      case 'p':
      case 'P': {
        // property_escape starts at the brace, so the position must move first. That is why this
        // case returns by itself and skips the shared advance below.
        position_ += 2;
        auto property = property_escape(c == 'P');
        if (!property) return Result<ClassSet>(std::unexpected(property.error()));
        set.members.push_back(std::move(*property));
        return Result<ClassSet>(std::move(set));
      }
      default:
        return std::nullopt;
    }
    position_ += 2;
    return Result<ClassSet>(std::move(set));
  }

  // \q{...}; the position is after "\q".
  Result<ClassSet> class_string_disjunction() {
    if (peek() != U'{') return std::unexpected(error("invalid escape"));
    ++position_;
    ClassSet set;
    std::u32string text;
    while (true) {
      if (!peek()) return std::unexpected(error("missing /"));
      if (*peek() == '}' || *peek() == '|') {
        // A string of one code point counts as a member, so it takes part in set operations with
        // ordinary characters. \q{abc|d|} yields the string "abc", the member "d" and the empty
        // string.
        if (text.size() == 1) {
          set.members.push_back(hex_escape(text[0]));
        } else {
          set.strings.insert(text);
        }
        text.clear();
        if (*peek() == '}') {
          ++position_;
          return set;
        }
        ++position_;
        continue;
      }
      // Escaped separators are read here, so \| and \} become part of the string and do not end
      // it.
      auto c = class_set_character();
      if (!c) return std::unexpected(c.error());
      text += *c;
    }
  }

  // ECMAScript does not let one class level mix unions, "&&" and "--". A level stays undecided
  // while a single operand could still turn out to be the left side of an operator.
  enum class ClassMode { undecided, union_of, intersection_of, difference_of };

  // One class being read: the set so far and how its operands combine.
  struct ClassFrame {
    bool negated = false;
    ClassMode mode = ClassMode::undecided;
    // Lets add_operand and read_operator tell the first operand from later ones.
    std::size_t operands = 0;
    bool operator_pending = false;  // "&&" or "--" read, its right operand not yet
    ClassSet set;
  };

  // Combines one operand with what the frame holds already, by union or by the operator just read,
  // and enforces the rule against mixing at one level.
  Status add_operand(ClassFrame& frame, ClassSet&& operand, bool is_range) {
    if (operand.nesting > max_operation_nesting) return std::unexpected(error("character class nested too deeply"));
    if (frame.operator_pending) {
      // A bare range cannot be an operand of "&&" or "--": [\w--a-z] is refused, while [\w--[a-z]]
      // is accepted.
      if (is_range) return std::unexpected(error("invalid set operation in character class"));
      frame.set =
          frame.mode == ClassMode::intersection_of ? intersection(frame.set, operand) : difference(frame.set, operand);
      frame.operator_pending = false;
      ++frame.operands;
      return {};
    }
    // Once an operator has been used, further operands need one in front of them, so the "b" in
    // [\w&&\db] is an error.
    if (frame.mode == ClassMode::intersection_of || frame.mode == ClassMode::difference_of) {
      return std::unexpected(error("invalid set operation in character class"));
    }
    // A range fixes the level as a union even when it comes first, so that read_operator refuses
    // [a-z&&b].
    if (frame.operands > 0 || is_range) frame.mode = ClassMode::union_of;
    add_to_union(frame.set, std::move(operand));
    ++frame.operands;
    return {};
  }

  Status read_operator(ClassFrame& frame, ClassMode mode) {
    // An operator may follow the first operand or continue a chain of the same kind. A&&B&&C
    // passes; A&&B--C, a leading operator and two operators in a row do not.
    bool single_operand = frame.operands == 1 && frame.mode != ClassMode::union_of;
    if (frame.operator_pending || !(single_operand || frame.mode == mode)) {
      return std::unexpected(error("invalid set operation in character class"));
    }
    frame.mode = mode;
    frame.operator_pending = true;
    position_ += 2;
    // ECMAScript forbids a third "&" directly after "&&".
    if (peek() == U'&' && mode == ClassMode::intersection_of) {
      return std::unexpected(error("invalid character in character class"));
    }
    return {};
  }

  // A class and the classes nested in it, read with an explicit stack so that deep nesting costs no native stack.
  Status translate_class() {
    std::vector<ClassFrame> frames;
    // Expects the position at "[" and starts a frame for that class, taking a leading "^" as its
    // negation.
    auto open = [&] {
      ++position_;
      ClassFrame frame;
      if (peek() == U'^') {
        ++position_;
        frame.negated = true;
      }
      frames.push_back(std::move(frame));
    };
    open();
    while (true) {
      if (!peek()) return std::unexpected(error("missing /"));
      // Fetched again on each pass, because open() can reallocate the vector and closing a class
      // removes its last frame.
      ClassFrame& frame = frames.back();
      char32_t c = *peek();
      if (c == ']') {
        ++position_;
        if (frame.operator_pending) return std::unexpected(error("invalid set operation in character class"));
        // A complement is defined for single code points only, so strings cannot be negated.
        if (frame.negated && !frame.set.strings.empty()) {
          return std::unexpected(error("negated character class may contain strings"));
        }
        // The set must leave the frame before pop_back destroys it; after that, frames.back() is
        // the parent that receives it as an operand.
        ClassSet done = frame.negated ? negated(frame.set) : std::move(frame.set);
        frames.pop_back();
        if (frames.empty()) {
          // The outermost class does not pass through add_operand, so its depth is tested here.
          // Every operator in a chain adds a level: 32 of them on plain operands are accepted and
          // 33 are refused.
          if (done.nesting > max_operation_nesting) return std::unexpected(error("character class nested too deeply"));
          out_ += class_atom(done);
          return {};
        }
        if (auto s = add_operand(frames.back(), std::move(done), false); !s) return s;
        continue;
      }
      if (c == '[') {
        open();
        continue;
      }
      // Operators are tried before single characters, since class_set_character rejects a doubled
      // "&" or "-". A single "&" falls through and becomes a member.
      if (next_is(U"&&")) {
        if (auto s = read_operator(frame, ClassMode::intersection_of); !s) return s;
        continue;
      }
      if (next_is(U"--")) {
        if (auto s = read_operator(frame, ClassMode::difference_of); !s) return s;
        continue;
      }
      // Class escapes and \q come before class_set_character, which would report them as invalid
      // escapes.
      if (auto escape = character_class_escape()) {
        if (!*escape) return std::unexpected(escape->error());
        if (auto s = add_operand(frame, std::move(**escape), false); !s) return s;
        continue;
      }
      if (next_is(U"\\q")) {
        position_ += 2;
        auto strings = class_string_disjunction();
        if (!strings) return std::unexpected(strings.error());
        if (auto s = add_operand(frame, std::move(*strings), false); !s) return s;
        continue;
      }
      auto first = class_set_character();
      if (!first) return std::unexpected(first.error());
      ClassSet single;
      // In "a--b" the first "-" begins the difference operator, so the second one has to be ruled
      // out before a range is assumed.
      bool is_range = peek() == U'-' && peek(1) != U'-';
      if (is_range) {
        ++position_;
        auto last = class_set_character();
        if (!last) return std::unexpected(last.error());
        // Equal ends are allowed: "a-a" is a range of one code point.
        if (*last < *first) return std::unexpected(error("range out of order in character class"));
        single.members.push_back(concat({hex_escape(*first), "-", hex_escape(*last)}));
      } else {
        single.members.push_back(hex_escape(*first));
      }
      if (auto s = add_operand(frame, std::move(single), is_range); !s) return s;
    }
  }

  std::u32string input_;
  // Counts code points, not bytes of the original text.
  std::size_t position_ = 0;
  std::string out_;
};

}  // namespace

// The temporary Translator owns the state of this call, so separate calls share nothing that
// changes.
Result<std::string> to_pcre2_pattern(std::string_view ecmascript) { return Translator(ecmascript).run(); }

}  // namespace ervo::url::regex
