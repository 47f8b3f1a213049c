/*
 * Converts labels between code points and Punycode's ASCII digits. Both directions track a code
 * point `n`, a running `delta` or `i`, and a `bias` that adapt recomputes after every non-basic
 * code point, and they agree only while they update these in step. Encoding copies the basic code
 * points, then writes the others in ascending order as deltas, by encode_short for short input and
 * by counting in a FenwickTree for longer input. Decoding reads all deltas first and places the
 * code points afterwards.
 */
#include "core/url/punycode.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace ervo::url::punycode {
namespace {

constexpr std::uint64_t base = 36;
constexpr std::uint64_t t_min = 1;
constexpr std::uint64_t t_max = 26;
constexpr std::uint64_t skew = 38;
constexpr std::uint64_t damp = 700;
constexpr std::uint64_t initial_bias = 72;
constexpr std::uint64_t initial_n = 0x80;
constexpr std::uint64_t max_int = 0xFFFFFFFF;

// Derives the next number's bias from the last delta: a large one raises it, so that more of the
// low digits get the threshold t_min. With delta 745, 6 points and first_time, 745 / 700 = 1, the
// loop is skipped and 36 * 1 / 39 gives bias 0.
std::uint64_t adapt(std::uint64_t delta, std::uint64_t num_points, bool first_time) {
  delta = first_time ? delta / damp : delta / 2;
  delta += delta / num_points;
  std::uint64_t k = 0;
  while (delta > ((base - t_min) * t_max) / 2) {
    delta /= base - t_min;
    k += base;
  }
  return k + (base - t_min + 1) * delta / (delta + skew);
}

// A digit below its threshold ends the number, so encoder and decoder must get the same value
// here.
std::uint64_t threshold(std::uint64_t k, std::uint64_t bias) {
  if (k <= bias) return t_min;
  if (k >= bias + t_max) return t_max;
  return k - bias;
}

char encode_digit(std::uint64_t digit) { return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26)); }

std::optional<std::uint64_t> decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint64_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint64_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint64_t>(c - 'A');
  return std::nullopt;
}

// Counts over positions 0..size-1 with prefix sums and the search for the k-th set position in log time.
class FenwickTree {
 public:
  explicit FenwickTree(std::size_t size) : tree_(size + 1, 0) {
    for (highest_bit_ = 1; highest_bit_ * 2 <= size; highest_bit_ *= 2) {
    }
  }
  void add(std::size_t position, std::int64_t amount) {
    for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += amount;
  }
  // The sum over positions [0, end).
  std::int64_t prefix_sum(std::size_t end) const {
    std::int64_t sum = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  // The position at which the prefix sum reaches `count` (count >= 1, all values 0 or 1).
  std::size_t find(std::int64_t count) const {
    // Skips blocks, largest first, whose sum stays below `count`. For values 0, 1, 1 and count 2,
    // step 2 skips two positions and leaves count 1, step 1 skips nothing, and the answer is
    // position 2.
    std::size_t position = 0;
    for (std::size_t step = highest_bit_; step > 0; step /= 2) {
      if (position + step < tree_.size() && tree_[position + step] < count) {
        position += step;
        count -= tree_[position];
      }
    }
    return position;
  }

 private:
  std::vector<std::int64_t> tree_;
  std::size_t highest_bit_ = 1;
};

// Writes q as digits, least significant first, ending with the first one below its threshold. For
// q 745 and bias 72 the thresholds are 1, 1 and 26 and the digits 10, 21 and 0: "kva".
void append_number(std::uint64_t q, std::uint64_t bias, std::string& out) {
  for (std::uint64_t k = base;; k += base) {
    std::uint64_t t = threshold(k, bias);
    if (q < t) break;
    out += encode_digit(t + (q - t) % (base - t));
    q = (q - t) / (base - t);
  }
  out += encode_digit(q);
}

// RFC 3492's encoding loop as it stands, which visits every code point once per distinct code point above the basic
// ones: for a short label (as most are) that is less work than the counting below, and it needs no memory.
std::optional<std::string> encode_short(std::u32string_view input, std::string& out, std::uint64_t basic_count) {
  std::uint64_t n = initial_n;
  std::uint64_t delta = 0;
  std::uint64_t bias = initial_bias;
  std::uint64_t handled = basic_count;
  while (handled < input.size()) {
    std::uint64_t m = max_int + 1;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if ((m - n) > (max_int - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta > max_int) return std::nullopt;
      if (c == n) {
        append_number(delta, bias, out);
        bias = adapt(delta, handled + 1, handled == basic_count);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

constexpr std::size_t short_label = 64;

}  // namespace

std::optional<std::string> encode(std::u32string_view input) {
  std::string out;
  std::size_t basic_count = 0;
  for (char32_t c : input) {
    if (c < initial_n) {
      out += static_cast<char>(c);
      ++basic_count;
    }
  }
  // Written only after basic code points: "abc" gives "abc-", while input without any gets no
  // delimiter.
  if (basic_count > 0) out += '-';
  if (input.size() <= short_label) return encode_short(input, out, basic_count);
  // The RFC's loop visits every code point once per distinct value m; the same deltas come from counting, for each
  // occurrence of m, the code points below m before it.
  std::vector<std::pair<char32_t, std::size_t>> pending;
  // Marks the positions of code points below the current m: the basic ones now, each group once it
  // has been written.
  FenwickTree below(input.size());
  for (std::size_t position = 0; position < input.size(); ++position) {
    if (input[position] < initial_n) {
      below.add(position, 1);
    } else {
      pending.emplace_back(input[position], position);
    }
  }
  // Equal code points become one group in input order, which the counting from `counted_from`
  // needs.
  std::sort(pending.begin(), pending.end());
  std::uint64_t n = initial_n;
  std::uint64_t delta = 0;
  std::uint64_t bias = initial_bias;
  std::uint64_t handled = basic_count;
  std::size_t group = 0;
  while (group < pending.size()) {
    std::uint64_t m = pending[group].first;
    if ((m - n) > (max_int - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    std::size_t group_end = group;
    std::size_t counted_from = 0;
    for (; group_end < pending.size() && pending[group_end].first == m; ++group_end) {
      std::size_t position = pending[group_end].second;
      delta += static_cast<std::uint64_t>(below.prefix_sum(position) - below.prefix_sum(counted_from));
      if (delta > max_int) return std::nullopt;
      append_number(delta, bias, out);
      bias = adapt(delta, handled + 1, handled == basic_count);
      delta = 0;
      ++handled;
      counted_from = position + 1;
    }
    // The code points below m after its last occurrence, plus the one step that ends each pass of
    // the RFC's loop, carry over into the next group's delta.
    delta += static_cast<std::uint64_t>(below.prefix_sum(input.size()) - below.prefix_sum(counted_from)) + 1;
    if (delta > max_int) return std::nullopt;
    // Not earlier: occurrences of m are not below m and must not count within their own group.
    for (std::size_t i = group; i < group_end; ++i) below.add(pending[i].second, 1);
    group = group_end;
    ++n;
  }
  return out;
}

std::optional<std::u32string> decode(std::string_view input) {
  std::size_t delimiter = input.rfind('-');
  std::string_view basic = delimiter == std::string_view::npos ? std::string_view() : input.substr(0, delimiter);
  for (char c : basic) {
    if (static_cast<unsigned char>(c) >= initial_n) return std::nullopt;
  }
  std::size_t in = delimiter == std::string_view::npos ? 0 : delimiter + 1;
  std::uint64_t n = initial_n;
  std::uint64_t i = 0;
  std::uint64_t bias = initial_bias;
  std::uint64_t length = basic.size();
  // Insertions are recorded as (position at the time, code point) and placed at the end, last one first.
  std::vector<std::pair<std::uint64_t, char32_t>> insertions;
  while (in < input.size()) {
    std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = base;; k += base) {
      if (in >= input.size()) return std::nullopt;
      auto digit = decode_digit(input[in++]);
      if (!digit) return std::nullopt;
      if (*digit > (max_int - i) / w) return std::nullopt;
      i += *digit * w;
      std::uint64_t t = threshold(k, bias);
      if (*digit < t) break;
      if (w > max_int / (base - t)) return std::nullopt;
      w *= base - t;
    }
    // `i` is at least 1 after an insertion, so old_i is 0 only for the first.
    bias = adapt(i - old_i, length + 1, old_i == 0);
    if (i / (length + 1) > max_int - n) return std::nullopt;
    // The quotient is how far n advances, the remainder where the code point goes. For
    // "bcher-kva", i = 745 and length 5 give 745 / 6 = 124, so n becomes 0xFC, and the position is
    // 1.
    n += i / (length + 1);
    i %= length + 1;
    if (n < initial_n || n > 0x10FFFF) return std::nullopt;
    insertions.emplace_back(i, static_cast<char32_t>(n));
    ++length;
    ++i;
  }
  std::u32string output(length, U'\0');
  std::vector<bool> taken(length, false);
  FenwickTree free_slots(length);
  for (std::size_t slot = 0; slot < length; ++slot) free_slots.add(slot, 1);
  // The last insertion's position is final, and each earlier one counts only the slots that later
  // ones left free, so position p means free slot number p + 1.
  for (auto insertion = insertions.rbegin(); insertion != insertions.rend(); ++insertion) {
    std::size_t slot = free_slots.find(static_cast<std::int64_t>(insertion->first) + 1);
    output[slot] = insertion->second;
    taken[slot] = true;
    free_slots.add(slot, -1);
  }
  std::size_t next_basic = 0;
  for (std::size_t slot = 0; slot < length; ++slot) {
    if (!taken[slot]) output[slot] = static_cast<unsigned char>(basic[next_basic++]);
  }
  return output;
}

}  // namespace ervo::url::punycode
