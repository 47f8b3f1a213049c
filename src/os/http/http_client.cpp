/*
 * Text helpers for HTTP messages and header values: one builds error messages, one strips blanks,
 * and one reads a Content-Length after stripping it. They keep no state.
 */
#include "os/http/http_client.hpp"

#include <charconv>

namespace ervo::os::http {
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The views from remove_suffix and remove_prefix still point into the caller's text, so the
  // result lives no longer than that text.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string error_for_url(std::string_view description, std::string_view url, std::string_view detail) {
  std::string message = std::string(description) + " for url (" + std::string(url) + ")";
  if (!detail.empty()) message += ": " + std::string(detail);
  return message;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim_blanks(value);
  if (value.empty()) return std::nullopt;
  // from_chars takes no sign, but a plain decimal has digits only; this also refuses a leading "+".
  if (value.front() < '0' || value.front() > '9') return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // Both checks matter: "12abc" stops at the "a", and 18446744073709551616 is one too large for 64
  // bits; each gives nothing.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

}  // namespace ervo::os::http
