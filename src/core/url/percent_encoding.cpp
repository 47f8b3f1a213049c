/*
 * Replaces bytes with "%XX" according to the chosen set, for the different components of a URL.
 * The sets are written as small predicates that mostly build on one another, and these are
 * evaluated at compile time into one table of 256 entries per set. The encoders and the membership
 * test read only that table, so a change to a predicate reaches all of them.
 */
#include "core/url/percent_encoding.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace ervo::url {
namespace {

// The upper bound takes in DEL and every byte of a multi-byte UTF-8 sequence, so all the sets
// encode non-ASCII text.
constexpr bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

constexpr bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

// Does not contain the whole fragment set: '`' is encoded there but left alone here.
constexpr bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

constexpr bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

constexpr bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

constexpr bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// The range from '$' to '&' brings in '%'. The smaller sets leave '%' alone and so keep existing
// escapes, while from here on "%41" becomes "%2541".
constexpr bool in_component_set(unsigned char c) {
  return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

// Besides letters and digits, this leaves '*', '-', '.' and '_'. A space comes out as "%20", not
// as '+'.
constexpr bool in_form_urlencoded_set(unsigned char c) {
  return in_component_set(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

constexpr bool in_set(unsigned char byte, EncodeSet set) {
  switch (set) {
    case EncodeSet::c0_control:
      return in_c0_control_set(byte);
    case EncodeSet::fragment:
      return in_fragment_set(byte);
    case EncodeSet::query:
      return in_query_set(byte);
    case EncodeSet::special_query:
      return in_special_query_set(byte);
    case EncodeSet::path:
      return in_path_set(byte);
    case EncodeSet::userinfo:
      return in_userinfo_set(byte);
    case EncodeSet::component:
      return in_component_set(byte);
    case EncodeSet::form_urlencoded:
      return in_form_urlencoded_set(byte);
  }
  return true;
}

// Counts on form_urlencoded having the highest value in EncodeSet; a set numbered above it would
// index past the table.
constexpr std::size_t set_count = static_cast<std::size_t>(EncodeSet::form_urlencoded) + 1;

// Membership of every byte in every set, looked up rather than computed: encoding runs over whole components.
struct EncodeTable {
  std::array<std::array<bool, 256>, set_count> members{};
  constexpr EncodeTable() {
    for (std::size_t set = 0; set < set_count; ++set) {
      for (std::size_t byte = 0; byte < 256; ++byte) {
        members[set][byte] = in_set(static_cast<unsigned char>(byte), static_cast<EncodeSet>(set));
      }
    }
  }
};
constexpr EncodeTable encode_table;

const std::array<bool, 256>& members_of(EncodeSet set) { return encode_table.members[static_cast<std::size_t>(set)]; }

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) { return members_of(set)[byte]; }

// Keeps what `out` already holds and adds after it. `input` must not view `out`, whose buffer may
// move when it grows.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  const std::array<bool, 256>& members = members_of(set);
  // Written in place, a piece at a time, with room for every byte of the piece encoded: no call per run or per
  // encoded byte, and at most three times a piece's size reserved beyond what is written.
  constexpr std::size_t piece_size = 4096;
  // A piece may end inside a UTF-8 sequence without harm, because each byte is encoded by itself.
  for (std::size_t start = 0; start < input.size(); start += piece_size) {
    const std::string_view piece = input.substr(start, piece_size);
    const std::size_t written = out.size();
    out.resize_and_overwrite(written + 3 * piece.size(), [&](char* data, std::size_t) {
      char* next = data + written;
      auto put = [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        if (!members[byte]) {
          *next++ = c;
          return;
        }
        next[0] = '%';
        next[1] = hex_digits[byte >> 4];
        next[2] = hex_digits[byte & 0xF];
        next += 3;
      };
      std::size_t i = 0;
      // Eight bytes at a time while none of them is in the set (most of them): one test for the eight.
      for (; i + 8 <= piece.size(); i += 8) {
        const char* bytes = piece.data() + i;
        bool any = false;
        for (std::size_t k = 0; k < 8; ++k) any |= members[static_cast<unsigned char>(bytes[k])];
        if (!any) {
          std::memcpy(next, bytes, 8);
          next += 8;
          continue;
        }
        // One member sends all eight bytes through the slower path, which still copies the others
        // unchanged.
        for (std::size_t k = 0; k < 8; ++k) put(bytes[k]);
      }
      for (; i < piece.size(); ++i) put(piece[i]);
      // The returned length counts from the start of the string, so it includes the earlier
      // content and drops the unused room.
      return static_cast<std::size_t>(next - data);
    });
  }
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  percent_encode_append(out, input, set);
  return out;
}

}  // namespace ervo::url
