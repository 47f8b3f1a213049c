/*
 * Turns the host part of a URL into its serialized text, or into an error that carries one of the
 * shared display texts. parse_host chooses the route: brackets lead to the IPv6 parser, an opaque
 * host is only checked and percent-encoded, and anything else is treated as a domain. A domain is
 * percent-decoded and mapped to ASCII before its last label is examined, because that label
 * decides whether the name is really an IPv4 address. Addresses are parsed to numbers and written
 * back, so different spellings of one address end up as the same text. No mutable state is shared
 * between calls; the lookup tables are constants.
 */
#include "core/url/host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "core/url/concat.hpp"
#include "core/url/errors.hpp"
#include "core/url/idna.hpp"
#include "core/url/percent_encoding.hpp"

namespace ervo::url {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// `c` must already be a hex digit, as nothing is checked here. Lower-casing lets one subtraction
// serve both cases: 'F' becomes 'f', and 'f' - 'a' + 10 is 15.
unsigned hex_digit_value(char c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
}

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: a long name takes most of a URL's time here.
  std::uint64_t high_bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high_bits |= word;
  }
  for (; i < text.size(); ++i) high_bits |= static_cast<unsigned char>(text[i]);
  // A byte outside ASCII has its top bit set, and the OR keeps that bit. The mask tests the same
  // bit in all eight positions, so byte order does not matter.
  return (high_bits & 0x8080808080808080) == 0;
}

// The IPv4 number parser. Returns the value (saturated above 2^32) and whether the validation-error flag is set.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix selects the radix: "0x10" is 16 and "010" is 8. A lone "0" is too short for either
  // prefix and stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left; it counts as zero.
  if (input.empty()) return 0;
  // From 2^40 on, digits are still validated but no longer added, so a long number cannot wrap
  // round to a small one. The last step taken stays below 2^44, and parse_ipv4 refuses such a
  // value because its limit is at most 2^32.
  constexpr std::uint64_t saturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    bool valid = radix == 16 ? is_ascii_hex_digit(c) : (radix == 10 ? is_ascii_digit(c) : (c >= '0' && c <= '7'));
    if (!valid) return std::nullopt;
    if (value < saturated) value = value * radix + hex_digit_value(c);
  }
  return value;
}

// The ends-in-a-number checker.
bool ends_in_a_number(std::string_view input) {
  // The last item of splitting on ".", or the one before it when the last is empty.
  if (input.ends_with('.')) {
    if (input.size() == 1) return false;
    input.remove_suffix(1);
  }
  std::size_t dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // Both a decimal number and an IPv4 number start with a digit.
  if (last.empty() || !is_ascii_digit(last[0])) return false;
  if (std::ranges::all_of(last, is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// The opaque-host parser.
Result<std::string> parse_opaque_host(std::string_view input) {
  // '%' is neither forbidden here nor encoded by c0_control, so escapes already present stay as
  // they are. An empty opaque host is no error.
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return fail(std::string(errors::invalid_domain_character));
  }
  return percent_encode(input, EncodeSet::c0_control);
}

}  // namespace

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Indexed by byte value. Holds the characters of is_forbidden_host_code_point plus the other C0
// controls, '%' and DEL. The two lists are written out separately, so a change to one has to be
// repeated in the other.
constexpr std::array<bool, 256> forbidden_domain_code_points = [] {
  std::array<bool, 256> table{};
  for (unsigned byte = 0; byte <= 0x1F; ++byte) table[byte] = true;
  // The length is given because the literal starts with a NUL, where a length taken from the
  // pointer alone would end at 0.
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|%\x7F", 19)) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Upper-case letters are left out because they need lower-casing, and '%' because it needs
// decoding.
constexpr std::array<bool, 256> plain_domain_code_points = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  table['-'] = true;
  table['.'] = true;
  return table;
}();

bool is_forbidden_domain_code_point(char c) { return forbidden_domain_code_points[static_cast<unsigned char>(c)]; }

// Domain to ASCII, with beStrict false. An ASCII name is only lower-cased, even where a label starts with "xn--" and
// its Punycode is invalid: such a name cannot fail here. Any other name goes through UTS 46, which decodes and checks
// the Punycode of its "xn--" labels.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    // Lower-cased and checked in two passes without a branch per byte (the first one vectorizes): a long name takes
    // most of a URL's time here.
    result.resize(domain.size());
    std::ranges::transform(domain, result.begin(), ascii_lower);
    bool forbidden = false;
    // Testing the input instead of the result is equivalent: lower-casing changes only letters,
    // and no letter is in the table.
    for (const char c : domain) forbidden |= forbidden_domain_code_points[static_cast<unsigned char>(c)];
    if (result.empty()) return fail(std::string(errors::empty_host));
    if (forbidden) return fail(std::string(errors::invalid_domain_character));
    return result;
  } else {
    auto processed = idna::to_ascii(domain);
    if (!processed) return processed;
    result = std::move(*processed);
  }
  // Both checks look at the mapped name, since mapping can remove or create characters: a lone
  // U+00AD maps to nothing, and the full-width U+FF05 maps to '%'.
  if (result.empty()) return fail(std::string(errors::empty_host));
  for (char c : result) {
    if (is_forbidden_domain_code_point(c)) return fail(std::string(errors::invalid_domain_character));
  }
  return result;
}

// The IPv4 parser.
Result<Ipv4Address> parse_ipv4(std::string_view input) {
  // At most four parts: a fifth (other than an empty last one) fails, so the parts fit in place.
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const bool last = dot == std::string_view::npos;
    if (last && part.empty() && count > 0) break;  // the empty part after a final "."
    // Tested after the break for a final dot, so "1.2.3.4." passes while "1.2.3.4.5" fails.
    if (count == numbers.size()) return fail(std::string(errors::invalid_ipv4));
    auto number = parse_ipv4_number(part);
    if (!number) return fail(std::string(errors::invalid_ipv4));
    numbers[count++] = *number;
    if (last) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return fail(std::string(errors::invalid_ipv4));
  }
  // The last part fills all the bytes the earlier ones leave. For "1.2.3" the count is 3, so the
  // last part must be below 2^16, and the address is 1.2.0.3. The count is at least 1 here, as an
  // empty input has already failed as a number.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return fail(std::string(errors::invalid_ipv4));
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t counter = 0; counter + 1 < count; ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  return static_cast<Ipv4Address>(ipv4);
}

// The IPv6 parser.
Result<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  // Index of the piece after the one zero that "::" stands for at least; unset while no "::" has
  // been read.
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto c = [&]() -> int { return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1; };
  auto failure = [] { return fail(std::string(errors::invalid_ipv6)); };

  if (c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return failure();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c() != -1) {
    if (piece_index == 8) return failure();
    // The colon after a piece is consumed together with that piece, so a colon here is the second
    // of a "::". Only one is allowed, as two would leave the lengths of the gaps open.
    if (c() == ':') {
      if (compress) return failure();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && c() != -1 && is_ascii_hex_digit(static_cast<char>(c()))) {
      value = value * 0x10 + hex_digit_value(static_cast<char>(c()));
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return failure();
      // The digits were read as hexadecimal; step back and read them again as decimal. The dotted
      // form fills two pieces, hence the limit of 6 on the index.
      pointer -= length;
      if (piece_index > 6) return failure();
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure();
          }
        }
        if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return failure();
        while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
          unsigned number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure();
          ++pointer;
        }
        // Two decimal numbers share a piece: "1.2" gives 0x0102. This relies on the address
        // starting out as zeros.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure();
      break;
    } else if (c() == ':') {
      ++pointer;
      // A single colon may not end the address; in "1::" another colon follows, so that passes.
      if (c() == -1) return failure();
    } else if (c() != -1) {
      return failure();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the gap. For
  // "1::2" the 2 was stored at index 2 and is swapped with the zero at index 7.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure();
  }
  return address;
}

std::string serialize_ipv4(Ipv4Address address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) output += '.';
  }
  return output;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // Find the first longest run of more than one zero piece; it is written as "::".
  std::optional<std::size_t> compress;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string output;
  bool ignore0 = false;
  for (std::size_t piece_index = 0; piece_index < 8; ++piece_index) {
    if (ignore0 && address[piece_index] == 0) continue;
    ignore0 = false;
    if (compress == piece_index) {
      // After an earlier piece its own ':' is already written, so one more completes the "::"; at
      // index 0 both are needed.
      output += piece_index == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string digits;
    unsigned piece = address[piece_index];
    // Runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      digits.insert(digits.begin(), hex_digits[piece & 0xF]);
      piece >>= 4;
    } while (piece != 0);
    output += digits;
    if (piece_index != 7) output += ':';
  }
  return output;
}

// The host parser.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(std::string(errors::invalid_ipv6));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return concat({"[", serialize_ipv6(*address), "]"});
  }
  // Comes after the bracket test, so IPv6 addresses are parsed for opaque hosts too.
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return fail(std::string(errors::empty_host));
  // A name of lower-case ASCII letters, digits, hyphens and dots needs no mapping: domain to ASCII would return it as
  // it is.
  if (std::ranges::all_of(input, [](char c) { return plain_domain_code_points[static_cast<unsigned char>(c)]; })) {
    if (!ends_in_a_number(input)) return std::string(input);
  }
  // Decoding comes first so that the checks see the real characters: "a%2Fb" is refused for its
  // '/'.
  auto ascii_domain =
      input.find('%') == std::string_view::npos ? domain_to_ascii(input) : domain_to_ascii(text::percent_decode(input));
  if (!ascii_domain) return ascii_domain;
  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::unexpected(address.error());
    return serialize_ipv4(*address);
  }
  return ascii_domain;
}

}  // namespace ervo::url
