#include "core/url/ecmascript_regex.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/url/case_folding.hpp"
#include "core/url/concat.hpp"
#include "core/url/property_members.hpp"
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

// One bit per case class (see case_folding.hpp), for the sets of classes that ignoring case works with. An empty
// value (not ignoring case) stays empty through every operation.
class CaseClassBits {
 public:
  CaseClassBits() = default;
  explicit CaseClassBits(std::size_t size) : words_((size + 63) / 64, 0) {}
  void set(std::size_t index) { words_[index / 64] |= std::uint64_t{1} << (index % 64); }
  bool test(std::size_t index) const { return (words_[index / 64] >> (index % 64)) & 1; }
  // Bits past the last class may be set by flip(); test() is never asked about them.
  void flip() {
    for (std::uint64_t& word : words_) word = ~word;
  }
  void unite(const CaseClassBits& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
  }
  void intersect(const CaseClassBits& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
  }
  void subtract(const CaseClassBits& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= ~other.words_[i];
  }

 private:
  std::vector<std::uint64_t> words_;
};

// How deep groups, negated classes and classes with a set operation may nest, all counted together (a nested class
// that only unites its members merges into its parent and counts for nothing). Each level costs PCRE2 at most a few
// parentheses, well within its own limit of 250.
constexpr std::size_t max_nesting = 32;

class Translator {
 public:
  Translator(std::string_view ecmascript, bool ignore_case)
      : input_(pattern::to_code_points(ecmascript)),
        ignore_case_(ignore_case),
        case_classes_(ignore_case ? &unicode::case_classes() : nullptr) {}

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
      case ')':
        ++position_;
        if (group_depth_ > 0) --group_depth_;
        out_ += ')';
        return {};
      case '*':
      case '+':
      case '?':
        ++position_;
        out_ += pattern::to_utf8(std::u32string(1, c));
        return after_quantifier();
      case '{':
        return translate_brace();
      case ']':
      case '}':
        return std::unexpected(error("lone quantifier brackets"));
      default:
        ++position_;
        out_ += ignore_case_ && case_classes_->class_of(c) ? case_insensitive_literal(c)
                                                           : pattern::to_utf8(std::u32string(1, c));
        return {};
    }
  }

  // A literal code point outside a class, ignoring case: with the other members of its case class, and without
  // PCRE2's own idea of them.
  std::string case_insensitive_literal(char32_t c) const {
    if (!case_classes_->class_of(c)) return hex_escape(c);
    return concat({"(?-i:", literal(c), ")"});
  }
  std::string escaped_literal(char32_t c) const { return ignore_case_ ? case_insensitive_literal(c) : hex_escape(c); }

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
    if (++group_depth_ > max_nesting) return std::unexpected(error("groups nested too deeply"));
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
    if (ignore_case_) {
      // Ignoring case, the class escapes are classes of their own (\w, \W and \p{...} have case variants).
      if (auto escape = character_class_escape()) {
        if (!*escape) return std::unexpected(escape->error());
        out_ += class_atom(**escape);
        return {};
      }
    }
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
        out_ += '\\';
        out_ += static_cast<char>(c);
        return {};
      case 's':
        out_ += concat({"[", white_space_members, "]"});
        return {};
      case 'S':
        out_ += concat({"[^", white_space_members, "]"});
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
        out_ += escaped_literal(*peek() % 32);
        ++position_;
        return {};
      case 'x': {
        if (!peek() || !peek(1) || !is_hex_digit(*peek()) || !is_hex_digit(*peek(1))) {
          return std::unexpected(error("invalid escape"));
        }
        out_ += escaped_literal(hex_value(*peek()) * 16 + hex_value(*peek(1)));
        position_ += 2;
        return {};
      }
      case 'u': {
        auto value = unicode_escape();
        if (!value) return std::unexpected(value.error());
        out_ += escaped_literal(*value);
        return {};
      }
      case 'p':
      case 'P': {
        auto property = property_escape(c == 'P');
        if (!property) return std::unexpected(property.error());
        out_ += *property;
        return {};
      }
      case 'k':
        out_ += "\\k";
        return {};
      default:
        break;
    }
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
      out_ += escaped_literal(c);
      return {};
    }
    return std::unexpected(error("invalid escape"));
  }

  // --- classes of the `v` flag (ClassSetExpression) ---------------------------------------------------------------
  //
  // A class is a set of code points and strings. Its strings come only from \q{...} and are kept as literals; its
  // code points become a PCRE2 fragment that matches exactly one code point of the set: plain members in one
  // bracket, a nested class as an alternative, A && B && C as (?=A)(?=B)C, A -- B -- C as (?!B)(?!C)A, a negated
  // class as (?!A) before any code point. A nested class that is a plain union merges into its parent's bracket, so
  // nesting costs neither stack here nor parentheses in PCRE2. The order of members and alternatives does not matter
  // (each matches one code point), so unions merge the smaller side into the larger one. A class that is negated or
  // holds a set operation is one level of nesting (see max_nesting).
  //
  // Ignoring case, ECMAScript folds every operand (MaybeSimpleCaseFolding), takes complements among the code points
  // that are their own folding, and matches a code point when its folding is in the result. For a code point alone in
  // its case class that is the case-sensitive answer, so the fragment above serves for those; for the others the
  // answer is worked out here, class by class, and they are matched by an explicit bracket. PCRE2's own caseless mode
  // is switched off inside: it leaves properties alone and would close plain members a second time.

  struct ClassSet {
    std::vector<std::string> members;       // bracket members ("a", "\x{2D}-z", "\d", "\p{L}")
    std::vector<std::string> alternatives;  // fragments that each match one code point
    std::set<std::u32string> strings;       // strings of other than one code point (case-folded when ignoring case)
    CaseClassBits folded;                   // ignoring case: for each case class, whether its folding is in the set
    std::size_t nesting = 0;                // how many negated classes and set operations nest in the alternatives
    bool may_contain_strings = false;       // ECMAScript's MayContainStrings, from the syntax alone
    bool is_plain_union() const { return alternatives.empty(); }
  };

  static std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += part;
    return out;
  }

  static std::string alternation(const std::vector<std::string>& parts) {
    if (parts.size() == 1) return parts[0];
    std::string out = "(?:";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '|';
      out += parts[i];
    }
    return out + ")";
  }

  static std::string code_point_fragment(const ClassSet& set) {
    std::vector<std::string> parts;
    if (!set.members.empty()) parts.push_back(concat({"[", joined(set.members), "]"}));
    parts.insert(parts.end(), set.alternatives.begin(), set.alternatives.end());
    if (parts.empty()) return "";
    return alternation(parts);
  }

  // --- the case classes' side of a set (ignoring case only) ---

  ClassSet empty_set() const {
    ClassSet set;
    if (ignore_case_) set.folded = CaseClassBits(case_classes_->classes.size());
    return set;
  }

  // Marks the case classes that have a member in [first, last].
  void fold_range(ClassSet& set, char32_t first, char32_t last) const {
    if (!ignore_case_) return;
    const auto& members = case_classes_->members;
    auto it = std::lower_bound(members.begin(), members.end(), std::pair<char32_t, std::size_t>(first, 0));
    for (; it != members.end() && it->first <= last; ++it) set.folded.set(it->second);
  }

  static void invert_folded(ClassSet& set) { set.folded.flip(); }

  // The case classes that have a member the PCRE2 escape matches. Each property is looked up once per expression:
  // there are only so many property names, so an expression of many escapes costs no more than one of each.
  Status fold_property(ClassSet& set, const std::string& escape) {
    if (!ignore_case_) return {};
    auto known = folded_properties_.find(escape);
    if (known == folded_properties_.end()) {
      std::vector<char32_t> code_points;
      code_points.reserve(case_classes_->members.size());
      for (const auto& [code_point, index] : case_classes_->members) code_points.push_back(code_point);
      auto matched = property_members(escape, code_points);
      if (!matched) return std::unexpected(error("invalid property name"));
      CaseClassBits folded(case_classes_->classes.size());
      for (std::size_t i = 0; i < code_points.size(); ++i) {
        if ((*matched)[i]) folded.set(case_classes_->members[i].second);
      }
      known = folded_properties_.emplace(escape, std::move(folded)).first;
    }
    set.folded = known->second;
    return {};
  }

  // A bracket of the code points, as ranges.
  template <typename Keep>
  std::string case_class_bracket(Keep keep) const {
    std::string out;
    const auto& members = case_classes_->members;
    for (std::size_t i = 0; i < members.size();) {
      if (!keep(members[i].second)) {
        ++i;
        continue;
      }
      std::size_t last = i;
      while (last + 1 < members.size() && members[last + 1].first == members[last].first + 1 &&
             keep(members[last + 1].second)) {
        ++last;
      }
      out += hex_escape(members[i].first);
      if (last > i) out += concat({"-", hex_escape(members[last].first)});
      i = last + 1;
    }
    return out.empty() ? out : concat({"[", out, "]"});
  }

  // One code point as a literal: with the other members of its case class when ignoring case.
  std::string literal(char32_t c) const {
    if (ignore_case_) {
      if (auto index = case_classes_->class_of(c)) {
        std::string bracket = "[";
        for (char32_t member : case_classes_->classes[*index]) bracket += hex_escape(member);
        return bracket + "]";
      }
    }
    return hex_escape(c);
  }

  // --- set operations ---

  static void add_nesting(ClassSet& set, const ClassSet& operand) {
    set.nesting = std::max(set.nesting, operand.nesting);
  }

  static ClassSet negated(const ClassSet& set) {
    ClassSet out;
    out.nesting = set.nesting;
    out.folded = set.folded;
    invert_folded(out);
    if (set.is_plain_union() && !set.members.empty()) {
      out.alternatives.push_back(concat({"[^", joined(set.members), "]"}));
    } else {
      std::string inner = code_point_fragment(set);
      out.alternatives.push_back(inner.empty() ? "(?s:.)" : concat({"(?:(?!", inner, ")(?s:.))"}));
    }
    return out;
  }

  // A && B && ...: one code point that every operand's fragment matches, in one group of lookaheads.
  static ClassSet intersection(std::vector<ClassSet>& operands) {
    ClassSet out;
    out.folded = operands[0].folded;
    out.strings = operands[0].strings;
    out.may_contain_strings = true;
    std::string code_points = "(?:";
    bool empty = false;
    for (std::size_t i = 0; i < operands.size(); ++i) {
      const ClassSet& operand = operands[i];
      add_nesting(out, operand);
      out.may_contain_strings = out.may_contain_strings && operand.may_contain_strings;
      out.folded.intersect(operand.folded);
      std::erase_if(out.strings, [&](const std::u32string& text) { return !operand.strings.contains(text); });
      std::string fragment = code_point_fragment(operand);
      empty = empty || fragment.empty();
      code_points += i + 1 < operands.size() ? concat({"(?=", fragment, ")"}) : fragment;
    }
    if (!empty) out.alternatives.push_back(code_points + ")");
    if (out.alternatives.empty() && out.strings.empty()) out.alternatives.push_back("(?!)");
    return out;
  }

  // A -- B -- ...: one code point that the first operand's fragment matches and no other's does.
  static ClassSet difference(std::vector<ClassSet>& operands) {
    ClassSet out;
    const ClassSet& first = operands[0];
    out.folded = first.folded;
    out.strings = first.strings;
    out.may_contain_strings = first.may_contain_strings;
    add_nesting(out, first);
    std::string exclusions;
    for (std::size_t i = 1; i < operands.size(); ++i) {
      const ClassSet& operand = operands[i];
      add_nesting(out, operand);
      out.folded.subtract(operand.folded);
      for (const std::u32string& text : operand.strings) out.strings.erase(text);
      std::string fragment = code_point_fragment(operand);
      if (!fragment.empty()) exclusions += concat({"(?!", fragment, ")"});
    }
    std::string a = code_point_fragment(first);
    if (!a.empty()) out.alternatives.push_back(exclusions.empty() ? a : concat({"(?:", exclusions, a, ")"}));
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
    target.folded.unite(operand.folded);
    add_nesting(target, operand);
    target.may_contain_strings = target.may_contain_strings || operand.may_contain_strings;
  }

  // The PCRE2 atom for a whole class: its strings longest first (as ECMAScript tries them), then its code points.
  std::string class_atom(const ClassSet& set) const {
    std::vector<std::u32string> strings(set.strings.begin(), set.strings.end());
    std::sort(strings.begin(), strings.end(), [](const std::u32string& a, const std::u32string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    std::vector<std::string> parts;
    for (const std::u32string& text : strings) {
      std::string literals;
      for (char32_t c : text) literals += literal(c);
      parts.push_back(std::move(literals));
    }
    std::string code_points = code_point_fragment(set);
    if (ignore_case_) {
      std::string folded = case_class_bracket([&](std::size_t index) { return set.folded.test(index); });
      if (!code_points.empty()) code_points = concat({"(?!", case_classes_any(), ")", code_points});
      if (!folded.empty()) code_points = code_points.empty() ? folded : concat({"(?:", folded, "|", code_points, ")"});
    }
    if (!code_points.empty()) parts.push_back(std::move(code_points));
    if (parts.empty()) return "(?!)";
    if (parts.size() == 1 && parts[0].starts_with('[') && set.strings.empty() && !ignore_case_) return parts[0];
    std::string atom = alternation(parts);
    return ignore_case_ ? concat({"(?-i:", atom, ")"}) : atom;
  }

  // A bracket of every code point that shares its case folding with another (the same for every expression).
  const std::string& case_classes_any() const {
    static const std::string any = case_class_bracket([](std::size_t) { return true; });
    return any;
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
  // no class escape. White space has no case variants, so \s and \S need nothing from the case classes.
  std::optional<Result<ClassSet>> character_class_escape() {
    if (peek() != U'\\' || !peek(1)) return std::nullopt;
    char32_t c = *peek(1);
    ClassSet set = empty_set();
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
      case 'S':
        set.alternatives.push_back(concat({"[^", white_space_members, "]"}));
        invert_folded(set);
        break;
      case 'p':
      case 'P': {
        position_ += 2;
        auto property = property_escape(false);
        if (!property) return Result<ClassSet>(std::unexpected(property.error()));
        if (auto folded = fold_property(set, *property); !folded)
          return Result<ClassSet>(std::unexpected(folded.error()));
        if (c == 'P') {
          invert_folded(set);
          property->replace(0, 2, "\\P");
        }
        set.members.push_back(std::move(*property));
        return Result<ClassSet>(std::move(set));
      }
      default:
        return std::nullopt;
    }
    // Digits have no case variants; \w's letters do (and bring U+017F and U+212A with them).
    if (c == 'w' || c == 'W') {
      fold_range(set, 'A', 'Z');
      fold_range(set, 'a', 'z');
    }
    if (c == 'D' || c == 'W') invert_folded(set);
    position_ += 2;
    return Result<ClassSet>(std::move(set));
  }

  // \q{...}; the position is after "\q".
  Result<ClassSet> class_string_disjunction() {
    if (peek() != U'{') return std::unexpected(error("invalid escape"));
    ++position_;
    ClassSet set = empty_set();
    std::u32string text;
    while (true) {
      if (!peek()) return std::unexpected(error("missing /"));
      if (*peek() == '}' || *peek() == '|') {
        if (text.size() == 1) {
          set.members.push_back(hex_escape(text[0]));
          fold_range(set, text[0], text[0]);
        } else {
          if (ignore_case_) {
            for (char32_t& c : text) c = unicode::simple_case_fold(c);
          }
          set.strings.insert(text);
          set.may_contain_strings = true;
        }
        text.clear();
        if (*peek() == '}') {
          ++position_;
          return set;
        }
        ++position_;
        continue;
      }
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
    std::size_t operands = 0;
    bool operator_pending = false;  // "&&" or "--" read, its right operand not yet
    ClassSet set;                   // the union so far, or the first operand of a set operation
    std::vector<ClassSet> operation_operands;
  };

  Status check_nesting(const ClassSet& set) const {
    if (group_depth_ + set.nesting > max_nesting) return std::unexpected(error("character class nested too deeply"));
    return {};
  }

  Status add_operand(ClassFrame& frame, ClassSet&& operand, bool is_range) {
    if (auto s = check_nesting(operand); !s) return s;
    if (frame.operator_pending) {
      if (is_range) return std::unexpected(error("invalid set operation in character class"));
      frame.operation_operands.push_back(std::move(operand));
      frame.operator_pending = false;
      ++frame.operands;
      return {};
    }
    if (frame.mode == ClassMode::intersection_of || frame.mode == ClassMode::difference_of) {
      return std::unexpected(error("invalid set operation in character class"));
    }
    if (frame.operands > 0 || is_range) frame.mode = ClassMode::union_of;
    add_to_union(frame.set, std::move(operand));
    ++frame.operands;
    return {};
  }

  Status read_operator(ClassFrame& frame, ClassMode mode) {
    bool single_operand = frame.operands == 1 && frame.mode != ClassMode::union_of;
    if (frame.operator_pending || !(single_operand || frame.mode == mode)) {
      return std::unexpected(error("invalid set operation in character class"));
    }
    if (frame.operation_operands.empty()) frame.operation_operands.push_back(std::move(frame.set));
    frame.mode = mode;
    frame.operator_pending = true;
    position_ += 2;
    if (peek() == U'&' && mode == ClassMode::intersection_of) {
      return std::unexpected(error("invalid character in character class"));
    }
    return {};
  }

  // The set a class stands for, once its "]" is read.
  Result<ClassSet> close_class(ClassFrame& frame) {
    if (frame.operator_pending) return std::unexpected(error("invalid set operation in character class"));
    bool has_operation = !frame.operation_operands.empty();
    ClassSet set = !has_operation                             ? std::move(frame.set)
                   : frame.mode == ClassMode::intersection_of ? intersection(frame.operation_operands)
                                                              : difference(frame.operation_operands);
    if (frame.negated) {
      if (set.may_contain_strings) return std::unexpected(error("negated character class may contain strings"));
      set = negated(set);
    }
    if (frame.negated || has_operation) ++set.nesting;
    if (auto s = check_nesting(set); !s) return std::unexpected(s.error());
    return set;
  }

  // A class and the classes nested in it, read with an explicit stack so that deep nesting costs no native stack.
  Status translate_class() {
    std::vector<ClassFrame> frames;
    auto open = [&] {
      ++position_;
      ClassFrame frame;
      frame.set = empty_set();
      if (peek() == U'^') {
        ++position_;
        frame.negated = true;
      }
      frames.push_back(std::move(frame));
    };
    open();
    while (true) {
      if (!peek()) return std::unexpected(error("missing /"));
      ClassFrame& frame = frames.back();
      char32_t c = *peek();
      if (c == ']') {
        ++position_;
        auto done = close_class(frame);
        if (!done) return std::unexpected(done.error());
        frames.pop_back();
        if (frames.empty()) {
          out_ += class_atom(*done);
          return {};
        }
        if (auto s = add_operand(frames.back(), std::move(*done), false); !s) return s;
        continue;
      }
      if (c == '[') {
        open();
        continue;
      }
      if (next_is(U"&&")) {
        if (auto s = read_operator(frame, ClassMode::intersection_of); !s) return s;
        continue;
      }
      if (next_is(U"--")) {
        if (auto s = read_operator(frame, ClassMode::difference_of); !s) return s;
        continue;
      }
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
      ClassSet single = empty_set();
      bool is_range = peek() == U'-' && peek(1) != U'-';
      char32_t last = *first;
      if (is_range) {
        ++position_;
        auto end = class_set_character();
        if (!end) return std::unexpected(end.error());
        if (*end < *first) return std::unexpected(error("range out of order in character class"));
        last = *end;
        single.members.push_back(concat({hex_escape(*first), "-", hex_escape(last)}));
      } else {
        single.members.push_back(hex_escape(*first));
      }
      fold_range(single, *first, last);
      if (auto s = add_operand(frame, std::move(single), is_range); !s) return s;
    }
  }

  std::u32string input_;
  bool ignore_case_;
  const unicode::CaseClasses* case_classes_ = nullptr;
  std::map<std::string, CaseClassBits> folded_properties_;
  std::size_t group_depth_ = 0;
  // Counts code points, not bytes of the original text.
  std::size_t position_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> to_pcre2_pattern(std::string_view ecmascript, bool ignore_case) {
  return Translator(ecmascript, ignore_case).run();
}

}  // namespace ervo::url::regex
