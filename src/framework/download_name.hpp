// The file name under which a download is saved: never one that is already taken, so that no page can replace a
// file by downloading one of the same name, and never one too long for the folder's file system once the engine
// has added the names of its own partial files. Portable; the backends apply it to the engine's suggested name.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ervo::framework {

// How many numbered names are tried before a download is given up.
inline constexpr int kMaxNumberedDownloadNames = 9999;

// How a file system counts the length of a name: in UTF-8 bytes (Linux file systems) or in UTF-16 code units
// (Windows).
enum class NameUnit { utf8_byte, utf16_unit };

// The longest name a folder takes, and how much of that the engine needs for the names of its own files beside the
// download (for example a partial file "NAME.wkdownload" and its backup "NAME.wkdownload~": 12 bytes).
struct NameLimit {
  std::size_t max_length = 255;
  NameUnit unit = NameUnit::utf8_byte;
  std::size_t engine_suffix_length = 0;
};

// `suggested` as one file-name component: path separators become "_", and a name that would mean the folder itself
// or its parent ("", ".", "..") becomes "download". Everything else of the engine's own sanitising is kept as it is.
std::string download_file_name(std::string_view suggested);

// The length of `name` in `unit`. In UTF-16 units, a maximal ill-formed UTF-8 subsequence counts as one (the U+FFFD
// it becomes).
std::size_t name_length(std::string_view name, NameUnit unit);

// The first name that `taken` does not report: `name` itself, then "stem (1).ext", "stem (2).ext" and so on, as
// browsers number them. The extension is the part from the last dot, unless that dot starts the name or ends it
// (".profile (1)", "notes. (1)"), or the extension is longer than half of what the limit leaves. Every name tried
// fits `limit` with its engine suffix: the stem is cut at the end, by whole extended grapheme clusters (UAX #29: a
// letter keeps its accents, an emoji sequence or a flag stays whole), and the extension kept. Nothing after
// kMaxNumberedDownloadNames numbered names.
std::optional<std::string> unused_download_name(std::string_view name, const NameLimit& limit,
                                                const std::function<bool(const std::string& candidate)>& taken);

}  // namespace ervo::framework
