/*
 * Looks a page up in the store and pairs its bytes with the content type derived from its key,
 * repairing HTML that is not valid UTF-8.
 */
#include "framework/local_origin.hpp"

#include "core/text.hpp"

namespace ervo::framework {

std::optional<LocalResponse> answer_local_request(const PageStore& store, std::string_view path) {
  auto page = resolve_local_path(store, path);
  if (!page) return std::nullopt;
  LocalResponse response{std::string(content_type_for_key(page->key)), std::move(page->bytes)};
  if (response.content_type == "text/html") {
    const std::string_view raw(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    if (!text::is_valid_utf8(raw)) {
      // The repaired text is a separate string because raw still views the body that is
      // overwritten next.
      const std::string repaired = text::utf8_lossy(raw);
      response.body.assign(repaired.begin(), repaired.end());
    }
  }
  return response;
}

}  // namespace ervo::framework
