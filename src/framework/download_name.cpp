#include "framework/download_name.hpp"

#include <algorithm>

#include "core/grapheme_clusters.hpp"
#include "core/text.hpp"

namespace ervo::framework {
namespace {

std::size_t units_of(const text::Utf8Unit& unit, NameUnit as) {
  if (as == NameUnit::utf8_byte) return unit.length;
  // UTF-16: a supplementary code point takes a surrogate pair; an ill-formed subsequence becomes one U+FFFD.
  return unit.well_formed && unit.code_point > 0xFFFF ? 2 : 1;
}

// The longest start of `text` of at most `room` units that ends between two grapheme clusters, so that no letter
// loses its accent and no emoji sequence or flag is split. When not even the first cluster fits (a letter with
// hundreds of marks), it is cut by whole code points instead: a name, rather than none.
std::string_view cut_to(std::string_view text, std::size_t room, NameUnit unit) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    // A cluster that fits has at most 3 bytes a unit left, so the search for its end looks no further than 4 a unit
    // (and a few bytes for a sequence cut at the window's edge): the work stays in proportion to the room, however
    // long a cluster outside input makes. A cluster that reaches that edge does not fit.
    const std::size_t window = std::min(text.size(), end + (4 * (room - used)) + 4);
    const std::size_t cluster_end = grapheme::cluster_end(text.substr(0, window), end);
    if (window < text.size() && cluster_end + 4 > window) break;
    const std::size_t units = name_length(text.substr(end, cluster_end - end), unit);
    if (used + units > room) break;
    used += units;
    end = cluster_end;
  }
  if (end > 0) return text.substr(0, end);
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Unit next = text::utf8_unit_at(text, at);
    if (used + units_of(next, unit) > room) break;
    used += units_of(next, unit);
    at += next.length;
    end = at;
  }
  return text.substr(0, end);
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  std::string name(suggested);
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::size_t name_length(std::string_view name, NameUnit unit) {
  std::size_t length = 0;
  for (std::size_t at = 0; at < name.size();) {
    const text::Utf8Unit next = text::utf8_unit_at(name, at);
    length += units_of(next, unit);
    at += next.length;
  }
  return length;
}

std::optional<std::string> unused_download_name(std::string_view name, const NameLimit& limit,
                                                const std::function<bool(const std::string& candidate)>& taken) {
  // The lengths are unsigned, so the subtraction is made only when it cannot wrap.
  const std::size_t room =
      limit.max_length > limit.engine_suffix_length ? limit.max_length - limit.engine_suffix_length : 0;
  const std::size_t widest_number = name_length(" (" + std::to_string(kMaxNumberedDownloadNames) + ")", limit.unit);
  if (room <= widest_number) return std::nullopt;

  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot + 1 >= name.size()) dot = std::string_view::npos;
  // A limit of 255 with 12 for the engine leaves 243, so an extension may take (243 - 7) / 2 = 118
  // units, dot included; 7 is the length of " (9999)". This bound also keeps stem_room below from
  // wrapping.
  if (dot != std::string_view::npos && name_length(name.substr(dot), limit.unit) > (room - widest_number) / 2) {
    dot = std::string_view::npos;  // too long to be an extension worth keeping: cut like the rest of the name
  }
  const std::string_view stem = name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  const std::size_t extension_length = name_length(extension, limit.unit);

  std::string candidate;
  for (int number = 0; number <= kMaxNumberedDownloadNames; ++number) {
    const std::string numbered = number == 0 ? std::string() : " (" + std::to_string(number) + ")";
    // With ".pdf" and " (1)" in those 243 units, the stem gets 235.
    const std::size_t stem_room = room - extension_length - name_length(numbered, limit.unit);
    candidate.assign(cut_to(stem, stem_room, limit.unit)).append(numbered).append(extension);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace ervo::framework
