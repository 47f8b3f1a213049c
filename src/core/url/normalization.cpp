#include "core/url/normalization.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/url/unicode_data.hpp"

namespace ervo::url::unicode {
namespace {

// Hangul syllables decompose and compose by arithmetic (The Unicode Standard, section 3.12).
constexpr char32_t hangul_s_base = 0xAC00;
constexpr char32_t hangul_l_base = 0x1100;
constexpr char32_t hangul_v_base = 0x1161;
constexpr char32_t hangul_t_base = 0x11A7;
constexpr char32_t hangul_l_count = 19;
constexpr char32_t hangul_v_count = 21;
constexpr char32_t hangul_t_count = 28;
constexpr char32_t hangul_n_count = hangul_v_count * hangul_t_count;
constexpr char32_t hangul_s_count = hangul_l_count * hangul_n_count;

void append_decomposition(char32_t code_point, std::u32string& out) {
  if (code_point >= hangul_s_base && code_point < hangul_s_base + hangul_s_count) {
    char32_t index = code_point - hangul_s_base;
    out += hangul_l_base + index / hangul_n_count;
    out += hangul_v_base + (index % hangul_n_count) / hangul_t_count;
    if (index % hangul_t_count != 0) out += hangul_t_base + index % hangul_t_count;
    return;
  }
  std::u32string_view decomposition = code_point < 0xC0 ? std::u32string_view() : canonical_decomposition(code_point);
  if (decomposition.empty()) {
    out += code_point;
  } else {
    out += decomposition;
  }
}

char32_t compose_pair(char32_t first, char32_t second) {
  if (first >= hangul_l_base && first < hangul_l_base + hangul_l_count && second >= hangul_v_base &&
      second < hangul_v_base + hangul_v_count) {
    return hangul_s_base + ((first - hangul_l_base) * hangul_v_count + (second - hangul_v_base)) * hangul_t_count;
  }
  if (first >= hangul_s_base && first < hangul_s_base + hangul_s_count &&
      (first - hangul_s_base) % hangul_t_count == 0 && second > hangul_t_base &&
      second < hangul_t_base + hangul_t_count) {
    return first + (second - hangul_t_base);
  }
  return primary_composite(first, second);
}

// Canonical ordering: each run of non-starters is sorted by combining class, keeping the order of equal classes.
void reorder(std::u32string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (canonical_combining_class(text[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && canonical_combining_class(text[end]) != 0) ++end;
    if (end - i > 1) {
      // Sorting (class, position) keys keeps equal classes in order without the buffer std::stable_sort takes.
      std::vector<std::pair<int, std::size_t>> keys;
      keys.reserve(end - i);
      for (std::size_t k = i; k < end; ++k) keys.emplace_back(canonical_combining_class(text[k]), k);
      std::sort(keys.begin(), keys.end());
      std::u32string run;
      run.reserve(end - i);
      for (const auto& key : keys) run.push_back(text[key.second]);
      text.replace(i, end - i, run);
    }
    i = end;
  }
}

// Canonical composition: a character joins the last starter when nothing between them blocks it.
void compose(std::u32string& text) {
  if (text.empty()) return;
  std::size_t starter = 0;
  // A string that begins with a non-starter has no starter to compose with until the first one.
  int last_class = canonical_combining_class(text[0]) == 0 ? 0 : 256;
  std::size_t kept = 1;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char32_t c = text[i];
    int combining_class = canonical_combining_class(c);
    char32_t composite = last_class == 256 ? 0 : compose_pair(text[starter], c);
    if (composite != 0 && (last_class < combining_class || last_class == 0)) {
      text[starter] = composite;
      continue;
    }
    if (combining_class == 0) starter = kept;
    last_class = combining_class;
    text[kept++] = c;
  }
  text.resize(kept);
}

}  // namespace

std::u32string to_nfc(std::u32string_view input) {
  // Below U+0300 every code point is a starter that is already in NFC and composes with nothing that follows.
  if (std::all_of(input.begin(), input.end(), [](char32_t c) { return c < 0x300; })) return std::u32string(input);
  std::u32string text;
  text.reserve(input.size());
  for (char32_t code_point : input) append_decomposition(code_point, text);
  reorder(text);
  compose(text);
  return text;
}

}  // namespace ervo::url::unicode
