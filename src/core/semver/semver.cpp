/*
 * Parses, prints and orders semantic versions. Parsing moves one cursor through the text: each
 * helper reads at the cursor and leaves it just past what it consumed, or at the offset an error
 * should name. Identifiers stay text throughout, and numeric ones are compared as digit strings,
 * so their length is not bounded by an integer type. Build metadata is left out of precedence and
 * serves only as a final tie-break in the stricter comparison.
 */
#include "core/semver/semver.hpp"

#include <algorithm>
#include <limits>

namespace ervo::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
  // all_of is true for an empty range, so emptiness is ruled out separately.
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

std::string describe_character(char c) {
  // Plain char may be signed; the cast keeps bytes from 0x80 up positive, so they are valid
  // indexes into the hex digits. Byte 0xC3 is shown as "byte 0xC3".
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 0xf];
}

// Reads text[pos...] left to right; every failure names what was being read and the offset.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version> version() {
    Version v;
    auto major = number("major version number");
    if (!major) return std::unexpected(major.error());
    v.major = *major;
    if (auto dot = expect_dot("major version number"); !dot) return std::unexpected(dot.error());
    auto minor = number("minor version number");
    if (!minor) return std::unexpected(minor.error());
    v.minor = *minor;
    if (auto dot = expect_dot("minor version number"); !dot) return std::unexpected(dot.error());
    auto patch = number("patch version number");
    if (!patch) return std::unexpected(patch.error());
    v.patch = *patch;

    // In "1.2.3-rc.1+5" the pre-release list stops on the "+" without consuming it, which lets the
    // next block find it. The order matters: after a "+", a "-" is just an identifier character,
    // so "1.2.3+a-b" has build metadata and no pre-release.
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      auto identifiers = identifier_list("pre-release", '+', /*numeric_leading_zero_allowed=*/false);
      if (!identifiers) return std::unexpected(identifiers.error());
      v.pre_release = std::move(*identifiers);
    }
    if (pos_ < text_.size() && text_[pos_] == '+') {
      ++pos_;
      auto identifiers = identifier_list("build metadata", '\0', /*numeric_leading_zero_allowed=*/true);
      if (!identifiers) return std::unexpected(identifiers.error());
      v.build = std::move(*identifiers);
    }
    if (pos_ < text_.size()) {
      return failure("unexpected character " + describe_character(text_[pos_]) + " after the version");
    }
    return v;
  }

 private:
  // Reports the current `pos_`, so a caller that wants to point at the start of a token moves the
  // cursor back first.
  std::unexpected<Error> failure(const std::string& what) const {
    return fail("invalid semver version: " + what + " at offset " + std::to_string(pos_));
  }

  Result<std::uint64_t> number(const std::string& what) {
    if (pos_ >= text_.size()) return failure("unexpected end of input while parsing the " + what);
    if (!is_digit(text_[pos_])) {
      return failure("unexpected character " + describe_character(text_[pos_]) + " while parsing the " + what);
    }
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. With
      // 1844674407370955161 read so far, a next digit of 5 gives the largest 64-bit value and
      // passes; for 6 the limit drops to 1844674407370955160 and the number is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        pos_ = start;
        return failure("the " + what + " is too large");
      }
      value = value * 10 + digit;
      ++pos_;
    }
    // A lone "0" is valid, while "01" is refused with the offset of its first digit. The check
    // runs after the digits are read because it needs their count.
    if (pos_ - start > 1 && text_[start] == '0') {
      pos_ = start;
      return failure("leading zero in the " + what);
    }
    return value;
  }

  Status expect_dot(const std::string& after) {
    if (pos_ >= text_.size()) return failure("unexpected end of input after the " + after);
    if (text_[pos_] != '.') {
      return failure("unexpected character " + describe_character(text_[pos_]) + " after the " + after);
    }
    ++pos_;
    return {};
  }

  // Dot-separated identifiers up to the end of the text or up to `terminator` ('\0' for none).
  Result<std::vector<std::string>> identifier_list(const std::string& what, char terminator,
                                                   bool numeric_leading_zero_allowed) {
    std::vector<std::string> identifiers;
    while (true) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_character(text_[pos_])) ++pos_;
      std::string_view identifier = text_.substr(start, pos_ - start);
      // Reached by "1.0.0-", "1.0.0-a..b" and "1.0.0-+b", where a dot, the terminator or the end
      // of the text stands in place of an identifier. Another character there is named in the
      // message instead.
      if (identifier.empty()) {
        if (pos_ < text_.size() && text_[pos_] != '.' && text_[pos_] != terminator) {
          return failure("unexpected character " + describe_character(text_[pos_]) + " in the " + what);
        }
        return failure("empty identifier in the " + what);
      }
      // Refuses "1.0.0-01" at offset 6, but accepts "0" and also "01a", which is not numeric.
      // Build metadata skips this rule.
      if (!numeric_leading_zero_allowed && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0') {
        pos_ = start;
        return failure("leading zero in a numeric " + what + " identifier");
      }
      identifiers.emplace_back(identifier);
      // Going round again after a dot demands another identifier, so a trailing dot ends in the
      // empty-identifier error.
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      // The terminator is left for version() to consume. With '\0' as terminator, a real zero byte
      // in the text also passes here and is then reported by version() as a character after the
      // version.
      if (pos_ < text_.size() && text_[pos_] != terminator) {
        return failure("unexpected character " + describe_character(text_[pos_]) + " in the " + what);
      }
      return identifiers;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// SemVer 2.0.0 section 11.4.1 to 11.4.3: numeric identifiers numerically, others in ASCII order, numeric ones lower.
// Numeric build identifiers may have leading zeros; equal values then fall back to the text so that "01" and "1"
// stay distinct.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    // Drops leading zeros so that length can stand for size: "007" becomes "7", and "0" becomes
    // empty, lower than any other number.
    auto strip = [](std::string_view s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const std::string_view a_digits = strip(a);
    const std::string_view b_digits = strip(b);
    // Without leading zeros the longer digit string is the larger number, so 10 beats 9. At equal
    // length, text order equals numeric order.
    if (auto by_length = a_digits.size() <=> b_digits.size(); by_length != 0) return by_length;
    if (auto by_value = a_digits.compare(b_digits) <=> 0; by_value != 0) return by_value;
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// SemVer 2.0.0 section 11.4.4: a shorter list is lower when all shared identifiers are equal.
std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // "alpha" is lower than "alpha.1" because the shared part is equal and the list is shorter;
  // "alpha.1" is lower than "beta" because the first identifier already decides.
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  }
  return a.size() <=> b.size();
}

void append_identifiers(std::string& out, char separator, const std::vector<std::string>& identifiers) {
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    // The separator goes before the first identifier only, so "rc" and "1" with '-' give "-rc.1".
    // An empty list adds nothing, not even the separator.
    out += i == 0 ? separator : '.';
    out += identifiers[i];
  }
}

}  // namespace

std::string Version::to_string() const {
  // For a parsed version this gives back the exact input: the three numbers cannot have had
  // leading zeros, and the identifiers were kept as text.
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  append_identifiers(out, '-', pre_release);
  append_identifiers(out, '+', build);
  return out;
}

// SemVer 2.0.0 grammar ("Backus-Naur Form Grammar for Valid SemVer Versions").
Result<Version> parse(std::string_view text) {
  if (text.empty()) return fail("invalid semver version: empty string");
  // The parser only views `text`, while the returned version owns copies of its identifiers, so
  // `text` may go away afterwards.
  return Parser(text).version();
}

// SemVer 2.0.0 section 11, "precedence".
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // 11.3: a version with a pre-release is lower than the same version without one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Here both lists are empty, which compares equal, or both have identifiers.
  return compare_identifier_lists(a.pre_release, b.pre_release);
}

std::strong_ordering compare_including_build(const Version& a, const Version& b) {
  if (auto order = compare_precedence(a, b); order != 0) return order;
  // A missing build list is the shortest one, so 1.0.0 sorts before 1.0.0+1, although the two have
  // equal precedence.
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace ervo::semver
