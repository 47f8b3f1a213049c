/*
 * Turns a suggested name into a single path component and looks for a free variant of a name that
 * fits the folder's limit. Lengths are counted by walking the text one UTF-8 sequence at a time,
 * so measuring and cutting agree in either unit. The search sets aside room for the engine's
 * suffix and the number first, and then shortens only the stem.
 */
#include "framework/download_name.hpp"

namespace ervo::framework {
namespace {

// The length in bytes of the UTF-8 sequence that starts `text`, or 1 for a byte that starts no well-formed one.
std::size_t sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  // A sequence cut off by the end of the text counts byte by byte, so callers advance by at least
  // 1 and never past the end.
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

std::size_t units_of(std::size_t sequence_bytes, NameUnit unit) {
  if (unit == NameUnit::utf8_byte) return sequence_bytes;
  // Four-byte sequences encode characters above U+FFFF, which take a surrogate pair in UTF-16;
  // shorter ones take one unit.
  return sequence_bytes == 4 ? 2 : 1;
}

// The longest start of `text` of at most `room` units that ends between two characters.
std::string_view cut_to(std::string_view text, std::size_t room, NameUnit unit) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t bytes = sequence_length(text.substr(end));
    const std::size_t units = units_of(bytes, unit);
    // With 2 bytes of room, "aé" gives "a": the é needs two bytes and is left out whole.
    if (used + units > room) break;
    used += units;
    end += bytes;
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
    const std::size_t bytes = sequence_length(name.substr(at));
    length += units_of(bytes, unit);
    at += bytes;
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
