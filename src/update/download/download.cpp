#include "update/download/download.hpp"

#include <cstdint>

#include "config/build_settings.hpp"
#include "os/http/http_client.hpp"
#include "update/handoff/free_space.hpp"
#include "update/handoff/update_directory.hpp"

namespace ervo::update {
namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

// How much is written between two looks at the free space.
constexpr std::uint64_t kFreeSpaceCheckInterval = 4ULL * 1024 * 1024;

std::string too_large_detail(std::uint64_t maximum) {
  return "the artifact is larger than the maximum of " + std::to_string(maximum) + " bytes";
}

// Writes the body into the artifact file as it arrives. Holds nothing of it in memory: each piece goes to the file
// and to the byte callback (the hashing) and is gone.
class FileSink final : public os::http::ResponseSink {
 public:
  FileSink(const AbsoluteUrl& url, os::NewFile& file, const ArtifactCallbacks& callbacks, std::uint64_t maximum)
      : url_(url), file_(file), callbacks_(callbacks), maximum_(maximum) {}

  Status on_head(const os::http::ResponseHead& head) override {
    if (!is_success(head.status)) return fail(download_status_message(head.status));
    content_length_ = head.content_length;
    if (content_length_ && *content_length_ > maximum_) {
      return fail(os::http::error_for_url(os::http::kBodyError, url_.display, too_large_detail(maximum_)));
    }
    if (content_length_ && callbacks_.free_bytes) {
      auto free = callbacks_.free_bytes();
      if (!free) return fail(file_step_error("cannot read the free space for", folder(), free.error().message));
      if (!fits_with_margin(*free, *content_length_, *content_length_)) {
        return fail(file_step_error("not enough free space for the download in", folder(),
                                    std::to_string(*content_length_) + " bytes announced, " + std::to_string(*free) +
                                        " bytes free, of which an update keeps " + mebibytes(margin())));
      }
    }
    return {};
  }

  Status on_body(std::span<const std::uint8_t> piece) override {
    if (piece.size() > maximum_ - received_) {
      return fail(os::http::error_for_url(os::http::kBodyError, url_.display, too_large_detail(maximum_)));
    }
    if (content_length_ && piece.size() > *content_length_ - received_) {
      return fail(
          os::http::error_for_url(os::http::kBodyError, url_.display, "the body is longer than its Content-Length"));
    }
    received_ += piece.size();
    if (auto written = file_.write_all(piece); !written) {
      return fail(file_step_error("cannot write the download file", callbacks_.file_path, written.error().message));
    }
    if (callbacks_.free_bytes && received_ - last_space_check_ >= kFreeSpaceCheckInterval) {
      last_space_check_ = received_;
      auto free = callbacks_.free_bytes();
      if (!free) return fail(file_step_error("cannot read the free space for", folder(), free.error().message));
      if (*free < margin()) {
        return fail(file_step_error("the download stopped: the free space fell under " + mebibytes(margin()) + " in",
                                    folder(), std::to_string(received_) + " bytes written"));
      }
    }
    if (callbacks_.on_bytes) callbacks_.on_bytes(piece);
    if (callbacks_.on_chunk) callbacks_.on_chunk(piece.size(), content_length_);
    return {};
  }

  std::uint64_t received() const { return received_; }

 private:
  std::filesystem::path folder() const { return callbacks_.file_path.parent_path(); }
  // The margin of the announced length; a body of unknown length may be any size and keeps the largest.
  std::uint64_t margin() const {
    return content_length_ ? free_space_margin(*content_length_) : kLargestFreeSpaceMargin;
  }

  const AbsoluteUrl& url_;
  os::NewFile& file_;
  const ArtifactCallbacks& callbacks_;
  const std::uint64_t maximum_;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t received_ = 0;
  std::uint64_t last_space_check_ = 0;
};

}  // namespace

std::uint64_t max_artifact_bytes() { return config::build_settings().max_artifact_bytes; }

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string download_status_message(long status) {
  return "`Download request failed with status: " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
         "`";
}

Result<std::uint64_t> download_artifact(const AbsoluteUrl& url, const os::http::RequestOptions& options,
                                        os::NewFile& file, const ArtifactCallbacks& callbacks,
                                        std::uint64_t maximum_bytes) {
  FileSink sink(url, file, callbacks, maximum_bytes);
  if (Status received = os::http::get(url, options, sink); !received) return std::unexpected(received.error());
  if (callbacks.on_finished) callbacks.on_finished();
  return sink.received();
}

}  // namespace ervo::update
