// The embedded page store: files of the front-end directory, brotli-compressed at build time, held in the
// executable's read-only data, and the lookup order of the local origin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ervo {

struct PageStoreEntry {
  std::string_view key;                      // "/" followed by the path, e.g. "/index.html"
  std::span<const std::uint8_t> compressed;  // brotli (RFC 7932)
};

// Descriptor of the generated table; the table itself lives for the whole process.
struct PageStoreDescriptor {
  std::span<const PageStoreEntry> entries;
};

class PageStore {
 public:
  PageStore() = default;
  explicit PageStore(PageStoreDescriptor descriptor) : descriptor_(descriptor) {}

  // The decompressed bytes of the entry `key`, or nothing when the store has no such key (or, which the build rules
  // out, its bytes are not valid brotli). Decompresses on every call; nothing is cached. Any thread.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

  std::span<const PageStoreEntry> entries() const { return descriptor_.entries; }

 private:
  PageStoreDescriptor descriptor_{};
};

struct LocalPage {
  std::string key;  // the key that was found, e.g. "/index.html"
  std::vector<std::uint8_t> bytes;
};

// Resolves the path of a request to the local origin (still percent-encoded, as in the URL): drop one trailing "/",
// percent-decode (invalid UTF-8 becomes U+FFFD), use "index.html" for an empty path or drop one leading "/", then
// try the path, the path + ".html", the path + "/index.html" and finally "index.html", first hit wins.
std::optional<LocalPage> resolve_local_path(const PageStore& store, std::string_view request_path);

// The content type of a page by the extension of its key ("text/html" for ".html").
std::string_view content_type_for_key(std::string_view key);

}  // namespace ervo
