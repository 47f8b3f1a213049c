/*
 * Maps a request path to an embedded file and unpacks it. resolve_local_path() turns the path into
 * candidate names, key_for_path() brings each into the form of the store's keys, and the first
 * lookup that yields bytes ends the search.
 */
#include "core/page_store.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "core/text.hpp"

namespace ervo {
namespace {

// Lets the unique_ptr release the decoder on every return path.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  const DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> chunk{};
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    // The output window is reset to the whole chunk on each pass, while `available_in` and
    // `next_in` carry the read position over. A 20000-byte page therefore needs at least two
    // passes.
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input that ends before the stream does
  }
}

// Writes the components of `path` (split at "/", empty and "." components left out) joined with "/" after a
// leading "/".
std::string key_for_path(std::string_view path) {
  // "docs//./a" becomes "/docs/a". A ".." component is kept as ordinary text, and a path with no
  // components left becomes "/".
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      key.push_back('/');
      key.append(component);
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PageStore::lookup(std::string_view key) const {
  for (const PageStoreEntry& entry : descriptor_.entries) {
    // The scan ends at the first equal key, even when its bytes fail to decompress.
    if (entry.key == key) return brotli_decompress(entry.compressed);
  }
  return std::nullopt;
}

std::optional<LocalPage> resolve_local_path(const PageStore& store, std::string_view request_path) {
  std::string_view path = request_path;
  // The slash goes before decoding, so only a literal one counts here, not "%2F".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = text::utf8_lossy(text::percent_decode(path));
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }

  // For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  // Because of the last one, an unknown path gets the start page, and the result is empty only if
  // that lookup fails too.
  const std::string candidates[] = {decoded, decoded + ".html", decoded + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = key_for_path(candidate);
    if (auto bytes = store.lookup(key)) return LocalPage{std::move(key), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string_view content_type_for_key(std::string_view key) {
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Known kKnown[] = {
      {".html", "text/html"},        {".htm", "text/html"},  {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},  {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  for (const Known& known : kKnown) {
    // Case matters, so ".HTML" falls through to the default. No key can end with two of these
    // extensions, so the row order is free.
    if (key.ends_with(known.extension)) return known.type;
  }
  return "application/octet-stream";
}

}  // namespace ervo
