/*
 * Turns a glob pattern into a flat list of elements and tests labels against that list. The
 * compile step does the parsing and refuses malformed patterns, so matching has only yes or no to
 * answer. Both decode UTF-8 to code points first, which makes "?" and class members stand for
 * whole characters and not bytes. A compiled glob is only read while matching.
 */
#include "core/url/glob.hpp"

#include <string>

#include "core/url/concat.hpp"
#include "core/url/url_pattern_parser.hpp"

namespace ervo::url {

bool Glob::Element::matches_one(char32_t c) const {
  switch (kind) {
    case Kind::literal:
      return c == literal;
    case Kind::any_one:
      return true;
    case Kind::character_class: {
      bool in_class = false;
      // Both ends of a range are included. The comparison with `negated` below flips the answer
      // for "[!...]".
      for (const auto& [first, last] : ranges) in_class = in_class || (c >= first && c <= last);
      return in_class != negated;
    }
    // A star takes a varying number of characters, so matches() handles it before it would call
    // this function.
    case Kind::any_sequence:
      break;
  }
  return false;
}

namespace {

// Ill-formed UTF-8 would decode to U+FFFD and so make different labels look alike: such text never matches.
bool is_well_formed(std::string_view text, const std::u32string& code_points) {
  // Encoding the decoded text again gives the same bytes only if nothing was replaced. A U+FFFD
  // that is really in the text survives the round trip and is accepted.
  return pattern::to_utf8(code_points) == text;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  std::u32string code_points = pattern::to_code_points(pattern);
  if (!is_well_formed(pattern, code_points)) return fail("invalid glob pattern: not UTF-8");
  Glob glob;
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    char32_t c = code_points[i];
    Element element;
    if (c == U'*') {
      // Consecutive stars mean the same as one.
      if (!glob.elements_.empty() && glob.elements_.back().kind == Element::Kind::any_sequence) continue;
      element.kind = Element::Kind::any_sequence;
    } else if (c == U'?') {
      element.kind = Element::Kind::any_one;
    } else if (c == U'[') {
      element.kind = Element::Kind::character_class;
      std::size_t j = i + 1;
      if (j < code_points.size() && (code_points[j] == U'!' || code_points[j] == U'^')) {
        element.negated = true;
        ++j;
      }
      // Makes a "]" in first place a member: "[]a]" holds "]" and "a", while "[]" alone is
      // unclosed.
      bool first = true;
      bool closed = false;
      while (j < code_points.size()) {
        char32_t member = code_points[j];
        if (member == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A "-" forms a range only between two members. In "[a-]" the "]" after it closes the
        // class, so "a" and "-" are both plain members.
        if (j + 2 < code_points.size() && code_points[j + 1] == U'-' && code_points[j + 2] != U']') {
          char32_t last = code_points[j + 2];
          if (last < member) return fail(concat({"invalid glob pattern \"", pattern, "\": reversed range"}));
          element.ranges.emplace_back(member, last);
          j += 3;
        } else {
          element.ranges.emplace_back(member, member);
          ++j;
        }
      }
      if (!closed) return fail(concat({"invalid glob pattern \"", pattern, "\": unclosed character class"}));
      // Leaves `i` on the closing "]"; the loop's increment then steps past it.
      i = j;
    } else {
      element.literal = c;
    }
    glob.elements_.push_back(std::move(element));
  }
  return glob;
}

// Matching with one backtracking point, the last star seen: on a mismatch the star takes one more character. This
// needs no recursion and at most (pattern length × label length) steps.
bool Glob::matches(std::string_view label) const {
  std::u32string text = pattern::to_code_points(label);
  if (!is_well_formed(label, text)) return false;
  std::size_t p = 0;
  std::size_t t = 0;
  // Only the latest star is kept: it can absorb whatever a longer run of an earlier star would
  // have taken.
  std::size_t star = std::string::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < elements_.size() && elements_[p].kind == Element::Kind::any_sequence) {
      // The star starts out empty, and the next element is tried on the same character.
      star = p++;
      star_text = t;
    } else if (p < elements_.size() && elements_[p].matches_one(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // For "*ab" on "aab", "a" matches, then "b" fails on the second "a". The star takes the
      // first "a" and matching resumes at index 1, where "ab" fits.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < elements_.size() && elements_[p].kind == Element::Kind::any_sequence) ++p;
  // Elements left over here still need a character, so "a?" does not match "a".
  return p == elements_.size();
}

}  // namespace ervo::url
