// The file name under which a download is saved: never one that is already taken, so that no page can replace a
// file by downloading one of the same name. Portable; the backends apply it to the engine's suggested name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ervo::framework {

// How many numbered names are tried before a download is given up.
inline constexpr int kMaxNumberedDownloadNames = 9999;

// `suggested` as one file-name component: path separators become "_", and a name that would mean the folder itself
// or its parent ("", ".", "..") becomes "download". Everything else of the engine's own sanitising is kept as it is.
std::string download_file_name(std::string_view suggested);

// The first name that `taken` does not report: `name` itself, then "stem (1).ext", "stem (2).ext" and so on, as
// browsers number them. The extension is the part from the last dot, unless that dot starts the name or ends it
// (".profile (1)", "notes. (1)"). Nothing after kMaxNumberedDownloadNames numbered names.
std::optional<std::string> unused_download_name(std::string_view name,
                                                const std::function<bool(const std::string& candidate)>& taken);

}  // namespace ervo::framework
