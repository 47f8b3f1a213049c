#include "core/url/idna.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "core/url/errors.hpp"
#include "core/url/normalization.hpp"
#include "core/url/punycode.hpp"
#include "core/url/unicode_data.hpp"

namespace ervo::url::idna {
namespace {

using unicode::BidiClass;
using unicode::JoiningType;

constexpr char32_t zero_width_non_joiner = 0x200C;
constexpr char32_t zero_width_joiner = 0x200D;

// Calls `visit` with each code point of `bytes`, which is well-formed UTF-8.
template <typename Visit>
void for_each_code_point(std::string_view bytes, Visit visit) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    visit(value);
    i += length;
  }
}

bool is_ascii(std::u32string_view label) {
  for (char32_t c : label) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Lower case is enough for labels of the mapped name, because the mapping has already lower-cased
// ASCII letters.
bool starts_with_ace_prefix(std::u32string_view label) { return label.starts_with(U"xn--"); }

// CheckJoiners: the ContextJ rules of RFC 5892, appendix A.1 and A.2.
bool passes_context_j(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != zero_width_non_joiner && label[i] != zero_width_joiner) continue;
    // A virama directly before the character permits either joiner.
    if (i > 0 && unicode::canonical_combining_class(label[i - 1]) == unicode::virama_combining_class) continue;
    // The non-joiner has a second permitted context, tested below; the joiner has none.
    if (label[i] == zero_width_joiner) return false;
    // (Joining_Type:{L,D})(Joining_Type:T)* U+200C (Joining_Type:T)*(Joining_Type:{R,D})
    bool joins_before = false;
    // Looks left past transparent characters to the nearest other one. `k` is one more than the
    // index, so the unsigned count can stop at 0 without wrapping.
    for (std::size_t k = i; k > 0; --k) {
      JoiningType type = unicode::joining_type(label[k - 1]);
      if (type == JoiningType::T) continue;
      joins_before = type == JoiningType::L || type == JoiningType::D;
      break;
    }
    bool joins_after = false;
    for (std::size_t k = i + 1; k < label.size(); ++k) {
      JoiningType type = unicode::joining_type(label[k]);
      if (type == JoiningType::T) continue;
      joins_after = type == JoiningType::R || type == JoiningType::D;
      break;
    }
    // Reaching an end of the label without finding a joining character counts as a failure on that
    // side.
    if (!joins_before || !joins_after) return false;
  }
  return true;
}

bool is_rtl_class(BidiClass type) { return type == BidiClass::R || type == BidiClass::AL || type == BidiClass::AN; }

// A bidi domain name has at least one character of class R, AL or AN.
bool is_bidi_domain_name(const std::vector<std::u32string_view>& labels) {
  for (std::u32string_view label : labels) {
    for (char32_t c : label) {
      if (is_rtl_class(unicode::bidi_class(c))) return true;
    }
  }
  return false;
}

// The bidi rule of RFC 5893, section 2, for one label of a bidi domain name.
bool passes_bidi_rule(std::u32string_view label) {
  if (label.empty()) return true;
  BidiClass first = unicode::bidi_class(label.front());
  // Trailing nonspacing marks are skipped, because the rule on how a label ends looks at the
  // character before them. A label of marks alone has no such character and fails.
  std::size_t last = label.size();
  while (last > 0 && unicode::bidi_class(label[last - 1]) == BidiClass::NSM) --last;
  if (last == 0) return false;
  BidiClass end = unicode::bidi_class(label[last - 1]);
  if (first == BidiClass::R || first == BidiClass::AL) {
    bool has_en = false;
    bool has_an = false;
    for (char32_t c : label) {
      switch (unicode::bidi_class(c)) {
        case BidiClass::EN:
          has_en = true;
          break;
        case BidiClass::AN:
          has_an = true;
          break;
        case BidiClass::R:
        case BidiClass::AL:
        case BidiClass::ES:
        case BidiClass::CS:
        case BidiClass::ET:
        case BidiClass::ON:
        case BidiClass::BN:
        case BidiClass::NSM:
          break;
        // Left-to-right letters end up here, so a label that starts right-to-left cannot contain
        // them.
        default:
          return false;
      }
    }
    // European and Arabic digits may each appear in a right-to-left label, but not together.
    if (has_en && has_an) return false;
    return end == BidiClass::R || end == BidiClass::AL || end == BidiClass::EN || end == BidiClass::AN;
  }
  // In a bidi domain name a label that starts with a digit fails here, even if it holds only
  // ASCII.
  if (first != BidiClass::L) return false;
  for (char32_t c : label) {
    switch (unicode::bidi_class(c)) {
      case BidiClass::L:
      case BidiClass::EN:
      case BidiClass::ES:
      case BidiClass::CS:
      case BidiClass::ET:
      case BidiClass::ON:
      case BidiClass::BN:
      case BidiClass::NSM:
        break;
      default:
        return false;
    }
  }
  return end == BidiClass::L || end == BidiClass::EN;
}

// The validity criteria for nontransitional processing, with CheckHyphens false and CheckJoiners true; the bidi
// rule is checked for the whole name afterwards.
bool meets_validity_criteria(std::u32string_view label, bool was_punycode) {
  // Empty labels pass, so consecutive dots and a trailing dot survive the conversion.
  if (label.empty()) return true;
  // A label that did not come from Punycode is already in NFC (the whole name was normalised) and does not start
  // with the ACE prefix (it would have been decoded).
  if (was_punycode && (unicode::to_nfc(label) != label || starts_with_ace_prefix(label))) return false;
  // A combining mark in first place would attach to the dot or text before the label.
  if (unicode::is_mark(label.front())) return false;
  for (char32_t c : label) {
    // Only a decoded label can contain a dot, as the others were split at dots. Accepting it would
    // let one label pose as two.
    if (c == U'.') return false;
    // Decoded labels have not been mapped, so one that hides a character needing mapping, such as
    // a capital letter, is refused here.
    if (unicode::idna_status(c) != unicode::IdnaStatus::valid) return false;
  }
  return passes_context_j(label);
}

// The caller must ensure the text is ASCII, as the cast drops the higher bits.
void append_utf32_as_ascii(std::u32string_view ascii, std::string& out) {
  for (char32_t c : ascii) out += static_cast<char>(c);
}

}  // namespace

Result<std::string> to_ascii(std::string_view domain) {
  auto failure = [] { return fail(std::string(errors::invalid_idn)); };
  std::u32string mapped;
  mapped.reserve(domain.size());
  auto map = [&](char32_t c) { unicode::append_idna_mapping(c, mapped); };
  if (text::is_valid_utf8(domain)) {
    for_each_code_point(domain, map);
  } else {
    for_each_code_point(text::utf8_lossy(domain), map);
  }
  std::u32string normalized = unicode::to_nfc(mapped);

  // The labels are views into `normalized`, or into `decoded_labels` for those that were Punycode (a deque keeps
  // them in place as it grows).
  std::vector<std::u32string_view> labels;
  std::deque<std::u32string> decoded_labels;
  bool ok = true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = normalized.find(U'.', start);
    std::u32string_view label =
        std::u32string_view(normalized).substr(start, end == std::u32string::npos ? std::u32string::npos : end - start);
    if (starts_with_ace_prefix(label)) {
      std::optional<std::u32string> decoded;
      if (is_ascii(label)) {
        std::string ascii;
        append_utf32_as_ascii(label.substr(4), ascii);
        decoded = punycode::decode(ascii);
      }
      // Punycode that is not ASCII, does not decode, or decodes to nothing or to ASCII only is an error.
      if (!decoded || decoded->empty() || is_ascii(*decoded) || !meets_validity_criteria(*decoded, true)) {
        ok = false;
      }
      labels.push_back(decoded ? std::u32string_view(decoded_labels.emplace_back(std::move(*decoded))) : label);
    } else {
      if (!meets_validity_criteria(label, false)) ok = false;
      labels.emplace_back(label);
    }
    if (end == std::u32string::npos) break;
    start = end + 1;
  }
  if (!ok) return failure();
  if (is_bidi_domain_name(labels)) {
    for (std::u32string_view label : labels) {
      if (!passes_bidi_rule(label)) return failure();
    }
  }

  std::string result;
  result.reserve(domain.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) result += '.';
    if (is_ascii(labels[i])) {
      append_utf32_as_ascii(labels[i], result);
      continue;
    }
    auto encoded = punycode::encode(labels[i]);
    if (!encoded) return failure();
    result += "xn--";
    result += *encoded;
  }
  return result;
}

}  // namespace ervo::url::idna
