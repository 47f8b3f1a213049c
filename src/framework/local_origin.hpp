// The framework's own URL scheme: pages of the embedded page store served on the local origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_store.hpp"

namespace ervo::framework {

// The local origin is "ervo://localhost".
inline constexpr char kLocalScheme[] = "ervo";
inline constexpr char kLocalHost[] = "localhost";

struct LocalResponse {
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Answers a request for `path` (the URL's path, still percent-encoded) on the local origin by the page store's
// lookup order. HTML comes back as UTF-8 (invalid sequences repaired, valid text unchanged). No content-security
// policy is added: the configuration has none. Nothing when no entry matches. Any thread.
std::optional<LocalResponse> answer_local_request(const PageStore& store, std::string_view path);

}  // namespace ervo::framework
