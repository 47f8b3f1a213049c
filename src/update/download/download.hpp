// Download of a release artifact into memory, as a stream of chunks appended to one growing buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "update/check/endpoint_url.hpp"

namespace ervo::update {

namespace http {
struct RequestOptions;
}

// Called once per received chunk with its length and the total length when the response announced one.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once when the whole body has arrived.
using FinishedCallback = std::function<void()>;
// Sees each chunk's bytes right after they were appended to the buffer (the signature check hashes them there).
using BytesCallback = std::function<void(std::span<const std::uint8_t> chunk)>;

// The standard reason phrase of an HTTP status code, or "<unknown status code>". Any thread.
std::string_view reason_phrase(long status);
// "`Download request failed with status: 404 Not Found`", backticks included. Any thread.
std::string download_status_message(long status);

// GETs `url` with `options` (the caller sets the Accept default) and returns the whole body. The buffer is reserved
// from Content-Length, so that a server that announces the length costs no reallocation copies. A final status
// outside 200 to 299 fails with download_status_message(); a failure while reading the body with the HTTP client's
// message. `on_bytes`, then `on_chunk`, run for every chunk and `on_finished` once at the end, all on the calling
// thread. Blocks the calling thread (the update worker) for the whole transfer.
Result<std::vector<std::uint8_t>> download_artifact(const AbsoluteUrl& url, const http::RequestOptions& options,
                                                    const BytesCallback& on_bytes, const ChunkCallback& on_chunk,
                                                    const FinishedCallback& on_finished);

}  // namespace ervo::update
