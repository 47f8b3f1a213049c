/*
 * Checks, decodes, repairs and escapes byte strings, keeping no state between calls. One scanner
 * judges the UTF-8 sequence at a position and gives either its length or the length of the
 * ill-formed piece there; decoding, validation and repair all rely on that answer, so they agree
 * on where a unit ends. The one-line form repairs its input first and then matches raw bytes.
 * Percent-decoding and JSON quoting go byte by byte and do not look at UTF-8.
 */
#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace ervo::text {
namespace {

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when a maximal ill-formed subsequence starts there; in that
// case `bad_length` gets its length (at least 1), following the Unicode "maximal subpart" rule.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos, std::size_t& bad_length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  bad_length = 1;
  if (lead < 0x80) return 1;
  std::size_t needed = 0;
  // These bounds hold for the second byte only. They narrow for four leads: E0 and F0 would
  // otherwise admit overlong forms, ED surrogates, and F4 code points above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything above F4 cannot start a sequence, so it is
    // ill-formed alone, with length 1.
    return 0;
  }
  for (std::size_t i = 1; i <= needed; ++i) {
    if (pos + i >= bytes.size()) {
      // The text ends inside the sequence: E2 82 at the end is one ill-formed piece of 2 bytes.
      bad_length = i;
      return 0;
    }
    const std::uint8_t next = byte(pos + i);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    if (next < min || next > max) {
      // The offending byte is left out because it may start a unit itself: in E2 41 the bad piece
      // is E2 alone, and 41 is read next as "A".
      bad_length = i;
      return 0;
    }
  }
  return needed + 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Utf8Unit utf8_unit_at(std::string_view bytes, std::size_t pos) {
  std::size_t bad = 0;
  const std::size_t length = utf8_sequence_length(bytes, pos, bad);
  if (length == 0) return Utf8Unit{0, bad, false};
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[pos + i])); };
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  char32_t code_point = length == 1 ? byte(0) : byte(0) & (0xFFU >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (byte(i) & 0x3F);
  return Utf8Unit{code_point, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Eight ASCII bytes at a time.
    if (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // A byte is ASCII when its top bit is clear, so the mask tests all eight at once, in either
      // byte order.
      if ((word & 0x8080808080808080) == 0) {
        pos += 8;
        continue;
      }
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(bytes, pos, bad);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(bytes, pos, bad);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      // The bad length is at least 1, so the loop always moves on.
      pos += bad;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must be inside the input, so a final "%4" stays as it is. Decoded bytes are not
    // read again: "%2541" becomes "%41".
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_value(input[i + 1]);
      const int low = hex_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

std::string json_quote(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (const char c : value) {
    const auto byte = static_cast<std::uint8_t>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // The test uses the unsigned byte: where char is signed, bytes from 0x80 up would be
        // negative and pass for control characters.
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned code_point) {
  switch (code_point) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  out += "\\u{";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (code_point >> shift) & 0xF;
    if (digit == 0 && !started && shift > 4) continue;
    started = true;
    out += kUpperHex[digit];
  }
  out += '}';
}

}  // namespace

std::string one_line(std::string_view message) {
  // The byte matches below need well-formed text: C2 and E2 are then always leads, with their
  // continuation bytes present, so C2 needs no lower bound on its second byte.
  const std::string text = utf8_lossy(message);
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      append_escape(line, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (NEL among them).
      append_escape(line, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
      append_escape(line, 0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u));
      // The third byte holds the low bits: A8 minus 80 is 28, which makes U+2028.
      i += 2;
    } else {
      line += text[i];
    }
  }
  return line;
}

}  // namespace ervo::text
