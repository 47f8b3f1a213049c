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

// A download that an earlier run began and that this one asks the rest of: the bytes its file holds, and what the
// server said of the artifact then.
struct ResumeFrom {
  std::uint64_t kept_bytes = 0;  // more than 0, less than `length`
  std::uint64_t length = 0;      // the artifact's whole length
  std::string validator;         // a strong ETag or a Last-Modified value, as the server sent it
};

// How the body of the response goes into the file, once its head was taken.
struct DownloadStart {
  bool continued = false;               // a 206 that goes on after the kept bytes; else from byte 0
  std::optional<std::uint64_t> length;  // the artifact's whole length, when the response says it
  std::string validator;                // the response's strong ETag, else its Last-Modified; empty: neither
};
using StartCallback = std::function<Status(const DownloadStart& start)>;

// What the download reports while it runs, and what it asks; each callback may be empty. All run on the downloading
// thread: `on_start` once the head was taken (before any byte; an error it returns stops the download), then
// `on_bytes` and `on_chunk` for every chunk (on a continuation, first for the kept bytes, read back from the file);
// `on_finished` once at the end, or `on_broken_off` when the transfer broke off after its start for a reason that is
// not the download's own (a dropped connection), so that the bytes written may be continued later. `free_bytes`,
// when given, is asked when the response's head has come (what is still to come of the announced length must fit
// with the margin of the whole artifact to spare) and then after every few MiB written (the download stops when less
// than the margin is left); `file_path` names the file in messages.
struct ArtifactCallbacks {
  StartCallback on_start;
  BytesCallback on_bytes;
  ChunkCallback on_chunk;
  FinishedCallback on_finished;
  FinishedCallback on_broken_off;
  FreeBytes free_bytes;
  std::filesystem::path file_path;
};

// The largest artifact the updater accepts: the build setting ERVO_UPDATER_MAX_ARTIFACT_BYTES. Any thread.
std::uint64_t max_artifact_bytes();

// The standard reason phrase of an HTTP status code, or "<unknown status code>". Any thread.
std::string_view reason_phrase(long status);
// "`Download request failed with status: 404 Not Found`", backticks included. Any thread.
std::string download_status_message(long status);

// The first byte, last byte and whole length of a Content-Range value "bytes FIRST-LAST/LENGTH"; nothing for any
// other form (an unknown length "*" included) or one whose numbers do not fit together. Any thread.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The validator of a response for a later ranged request: its ETag when strong, else its Last-Modified; empty when
// it has neither (or only a weak ETag). Any thread.
std::string validator_of(const std::optional<std::string>& etag, const std::optional<std::string>& last_modified);

// GETs `url` with `options` (the caller sets the Accept default) and writes the body into `file` as it arrives;
// returns the length of the artifact in the file. With `resume`, `file` holds its kept bytes and the request asks
// for the rest ("Range: bytes=N-" and "If-Range" with the validator): a 206 whose Content-Range is exactly the rest
// of the same length, and whose validator is the same, is written after them; a 200, or a 206 of the whole
// artifact, starts the file over from byte 0; any other 206 fails ("the server's partial answer does not continue
// the download: ..."). The length limits and the free space count the whole artifact. A final status outside 200 to 299
// fails with download_status_message() as soon as its head has arrived (whatever its body does then); a Content-Length
// or a body above `maximum_bytes`, or a body longer than its Content-Length, fails with the HTTP client's body error
// naming the reason; a failed write (a full disk) with the step, the file's path and the operating system's message; a
// folder without room for the announced length, or whose free space fell under the margin (free_space.hpp: that of the
// announced length, the largest for a body of unknown length), with a message naming the folder; any other transfer
// failure with the HTTP client's message. Memory use does not depend on the artifact's size. Blocks the calling thread
// (the update worker) for the whole transfer.
Result<std::uint64_t> download_artifact(const AbsoluteUrl& url, const os::http::RequestOptions& options,
                                        os::NewFile& file, const ArtifactCallbacks& callbacks,
                                        std::uint64_t maximum_bytes, const std::optional<ResumeFrom>& resume = {});

}  // namespace ervo::update
