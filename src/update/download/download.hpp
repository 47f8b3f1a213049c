// Download of a release artifact, streamed into a file of the update directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"
#include "os/files.hpp"
#include "update/check/endpoint_url.hpp"
#include "update/handoff/free_space.hpp"

namespace ervo::update {

namespace http {
struct RequestOptions;
}

// Called once per received chunk with its length and the total length when the response announced one.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once when the whole body has arrived.
using FinishedCallback = std::function<void()>;
// Sees each chunk's bytes right after they were written to the artifact file (the signature check hashes them).
using BytesCallback = std::function<void(std::span<const std::uint8_t> chunk)>;

// What the download reports while it runs, and what it asks; each callback may be empty. All run on the downloading
// thread: `on_bytes`, then `on_chunk`, for every chunk; `on_finished` once at the end. `free_bytes`, when given, is
// asked when the response's head has come (an announced length must fit with the margin to spare) and then after
// every few MiB written (the download stops when less than the margin is left); `file_path` names the file in
// messages.
struct ArtifactCallbacks {
  BytesCallback on_bytes;
  ChunkCallback on_chunk;
  FinishedCallback on_finished;
  FreeBytes free_bytes;
  std::filesystem::path file_path;
};

// The largest artifact the updater accepts: the build setting ERVO_UPDATER_MAX_ARTIFACT_BYTES. Any thread.
std::uint64_t max_artifact_bytes();

// The standard reason phrase of an HTTP status code, or "<unknown status code>". Any thread.
std::string_view reason_phrase(long status);
// "`Download request failed with status: 404 Not Found`", backticks included. Any thread.
std::string download_status_message(long status);

// GETs `url` with `options` (the caller sets the Accept default) and writes the body into `file` as it arrives;
// returns the number of bytes written. A final status outside 200 to 299 fails with download_status_message() as
// soon as its head has arrived (whatever its body does then); a Content-Length or a body above `maximum_bytes`,
// or a body longer than its Content-Length, fails with the HTTP client's body error naming the reason; a failed
// write (a full disk) with the step, the file's path and the operating system's message; a folder without room for
// the announced length, or whose free space fell under the margin (free_space.hpp: that of the announced length, the
// largest for a body of unknown length), with a message naming the folder; any other transfer failure with the HTTP
// client's message. Memory use does not depend on the artifact's size.
// Blocks the calling thread (the update worker) for the whole transfer.
Result<std::uint64_t> download_artifact(const AbsoluteUrl& url, const os::http::RequestOptions& options,
                                        os::NewFile& file, const ArtifactCallbacks& callbacks,
                                        std::uint64_t maximum_bytes);

}  // namespace ervo::update
