#include "framework/download_name.hpp"

namespace ervo::framework {

std::string download_file_name(std::string_view suggested) {
  std::string name(suggested);
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::optional<std::string> unused_download_name(std::string_view name,
                                                const std::function<bool(const std::string& candidate)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot + 1 >= name.size()) dot = std::string_view::npos;
  const std::string_view stem = name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  for (int number = 1; number <= kMaxNumberedDownloadNames; ++number) {
    candidate.assign(stem).append(" (").append(std::to_string(number)).append(")").append(extension);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace ervo::framework
