/*
 * Streams one HTTP response into an open file while holding it to a size limit, to the announced
 * range and to the free space. download_artifact() builds the request and hands a sink to the HTTP
 * client: the head decides whether the body is accepted and where in the file it starts, then each
 * piece is written, counted and passed to the callbacks. The head has to come first, since it sets
 * the length and the byte count that the checks on each piece rely on. After the transfer, two
 * flags and the count tell a broken connection from a refusal of our own, which decides whether
 * the caller hears that the download broke off.
 */
#include "update/download/download.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/build_settings.hpp"
#include "os/http/http_client.hpp"
#include "update/handoff/free_space.hpp"
#include "update/handoff/update_directory.hpp"

namespace ervo::update {
namespace {

// 206 falls in this range too and gets its own checks in take_head(); a 304 or any other redirect
// status is a failure here.
bool is_success(long status) { return status >= 200 && status <= 299; }

std::string too_large_detail(std::uint64_t maximum) {
  return "the artifact is larger than the maximum of " + std::to_string(maximum) + " bytes";
}

// Writes the body into the artifact file as it arrives. Holds nothing of it in memory: each piece goes to the file
// and to the byte callback (the hashing) and is gone.
class FileSink final : public os::http::ResponseSink {
 public:
  // Keeps references to nearly everything it is given, so the sink must not outlive the
  // download_artifact() call that makes it.
  FileSink(const AbsoluteUrl& url, os::NewFile& file, const ArtifactCallbacks& callbacks, std::uint64_t maximum,
           const std::optional<ResumeFrom>& resume)
      : url_(url),
        file_(file),
        callbacks_(callbacks),
        maximum_(maximum),
        resume_(resume),
        space_watch_(callbacks.free_bytes, callbacks.file_path.parent_path(), "the download") {}

  // A refused head sets refused_ and leaves started_ false, so it never counts as a broken-off
  // download.
  Status on_head(const os::http::ResponseHead& head) override {
    if (Status taken = take_head(head); !taken) {
      refused_ = true;
      return taken;
    }
    started_ = true;
    return {};
  }

  // Every error from our own side, such as a full disk or a body that is too long, is marked as
  // refused. That keeps broken_off() for failures of the transfer itself.
  Status on_body(std::span<const std::uint8_t> piece) override {
    if (Status taken = take_piece(piece); !taken) {
      refused_ = true;
      return taken;
    }
    return {};
  }

  std::uint64_t received() const { return received_; }
  // Whether fewer bytes came than the response's range or length said (a body without a Content-Length that ended
  // early).
  bool short_of_length() const { return length_ && received_ < *length_; }
  // Whether the body began going into the file and only the transfer itself failed since.
  bool broken_off() const { return started_ && !refused_; }

 private:
  // The order matters: status, range, size limit and free space are all judged before the file is
  // touched, so a refused answer leaves the bytes of an earlier attempt in place.
  Status take_head(const os::http::ResponseHead& head) {
    if (!is_success(head.status)) return fail(download_status_message(head.status));
    DownloadStart start;
    start.validator = validator_of(head.etag, head.last_modified);
    std::optional<std::uint64_t> body_length = head.content_length;
    if (head.status == 206) {
      const auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
      // A server may answer 206 with everything: "bytes 0-999/1000" starts at 0 and its last byte
      // plus one is the length.
      const bool whole = range && range->first == 0 && range->last + 1 == range->length;
      // With 400 of 1000 bytes kept, only "bytes 400-999/1000" continues the download. The total
      // and the validator must be the earlier ones as well, or the halves of two different
      // artifacts would be joined in one file.
      const bool rest = range && resume_ && range->first == resume_->kept_bytes && range->last + 1 == range->length &&
                        range->length == resume_->length && start.validator == resume_->validator;
      if (!whole && !rest) {
        std::string expected = resume_ ? "bytes " + std::to_string(resume_->kept_bytes) + "-" +
                                             std::to_string(resume_->length - 1) + "/" +
                                             std::to_string(resume_->length) + " of the validator it had"
                                       : std::string("the whole artifact");
        return fail(os::http::error_for_url(
            os::http::kBodyError, url_.display,
            "the server's partial answer does not continue the download: Content-Range " +
                (head.content_range ? "\"" + *head.content_range + "\"" : std::string("missing")) + ", expected " +
                expected));
      }
      // A whole artifact sent as 206 is not a continuation: the file is emptied below, as for a
      // 200.
      start.continued = rest;
      start.length = range->length;
      // The Content-Length of a partial answer counts only the part: 600 for "bytes 400-999/1000".
      // The range is known to reach the end here, so length minus first is that part.
      if (body_length && *body_length != range->length - range->first) {
        return fail(os::http::error_for_url(os::http::kBodyError, url_.display,
                                            "the Content-Length does not match the Content-Range"));
      }
    } else {
      // This is also the way of a resumed request that the server answers with the whole artifact,
      // so nothing of the kept bytes is counted.
      start.length = body_length;
    }
    length_ = start.length;
    // A body without a length passes here and meets the same limit piece by piece in take_piece().
    if (length_ && *length_ > maximum_) {
      return fail(os::http::error_for_url(os::http::kBodyError, url_.display, too_large_detail(maximum_)));
    }
    const std::uint64_t kept = start.continued ? resume_->kept_bytes : 0;
    if (length_ && callbacks_.free_bytes) {
      auto free = callbacks_.free_bytes();
      if (!free) return fail(file_step_error("cannot read the free space for", folder(), free.error().message));
      // Only the bytes still to come need room, but the margin is that of the whole artifact: 600
      // and 1000 when 400 of 1000 are kept.
      if (!fits_with_margin(*free, *length_ - kept, *length_)) {
        const std::string needed = kept == 0 ? std::to_string(*length_) + " bytes announced"
                                             : std::to_string(*length_ - kept) + " bytes to come of " +
                                                   std::to_string(*length_) + " announced";
        return fail(file_step_error(
            "not enough free space for the download in", folder(),
            needed + ", " + std::to_string(*free) + " bytes free, of which an update keeps " + mebibytes(margin())));
      }
    }
    // A resumed file still holds earlier bytes, which are either read back or cut away. Without a
    // resume the file is not touched, and writing begins wherever the caller left it.
    if (resume_) {
      if (Status placed = start.continued ? take_kept_bytes() : file_.truncate_to(0); !placed) {
        return fail(file_step_error("cannot continue the download file", callbacks_.file_path, placed.error().message));
      }
    }
    // Called last, so the caller hears only of an answer that passed every check, and an error
    // from it refuses the download. In a continued download on_bytes and on_chunk have already run
    // for the kept bytes by then.
    if (callbacks_.on_start) return callbacks_.on_start(start);
    return {};
  }

  // The kept bytes of a continued download, read back from the file for the signature check, which covers the whole
  // artifact; the file is then cut to them, so that the rest follows exactly there.
  Status take_kept_bytes() {
    // received_ is 0 before this and equals the kept bytes afterwards, so the checks on later
    // pieces count from the right place.
    auto kept = read_back(file_, resume_->kept_bytes, [this](std::span<const std::uint8_t> bytes) {
      if (callbacks_.on_bytes) callbacks_.on_bytes(bytes);
      received_ += bytes.size();
    });
    if (!kept) return kept;
    // One report for all kept bytes together, so that progress starts at 400 of 1000 and not at 0.
    if (callbacks_.on_chunk) callbacks_.on_chunk(static_cast<std::size_t>(received_), length_);
    return file_.truncate_to(received_);
  }

  Status take_piece(std::span<const std::uint8_t> piece) {
    // Written as a subtraction so that it cannot overflow; received_ never passes maximum_, so it
    // does not wrap either. With a maximum of 1000 and 900 received, a piece of 100 passes and one
    // of 101 is refused before any of it is written.
    if (piece.size() > maximum_ - received_) {
      return fail(os::http::error_for_url(os::http::kBodyError, url_.display, too_large_detail(maximum_)));
    }
    // The same test against the announced length, which is that of the whole artifact and so
    // compares with a count that includes the kept bytes.
    if (length_ && piece.size() > *length_ - received_) {
      return fail(
          os::http::error_for_url(os::http::kBodyError, url_.display, "the body is longer than its Content-Length"));
    }
    received_ += piece.size();
    if (auto written = file_.write_all(piece); !written) {
      return fail(file_step_error("cannot write the download file", callbacks_.file_path, written.error().message));
    }
    // Looked at after the write, because other programs can use up the space that was free when
    // the head arrived. A piece that fails here is in the file but was not hashed.
    if (auto room = space_watch_.written(received_, margin()); !room) return room;
    if (callbacks_.on_bytes) callbacks_.on_bytes(piece);
    if (callbacks_.on_chunk) callbacks_.on_chunk(piece.size(), length_);
    return {};
  }

  std::filesystem::path folder() const { return callbacks_.file_path.parent_path(); }
  // The margin of the announced length; a body of unknown length may be any size and keeps the largest.
  std::uint64_t margin() const { return length_ ? free_space_margin(*length_) : kLargestFreeSpaceMargin; }

  const AbsoluteUrl& url_;
  os::NewFile& file_;
  const ArtifactCallbacks& callbacks_;
  const std::uint64_t maximum_;
  const std::optional<ResumeFrom>& resume_;
  std::optional<std::uint64_t> length_;  // of the whole artifact
  std::uint64_t received_ = 0;           // of the whole artifact, kept bytes included
  FreeSpaceWatch space_watch_;
  bool started_ = false;
  bool refused_ = false;
};

// At most 19 digits, so the largest value is below 2^64 and adding one to it in take_head() cannot
// wrap. Signs, blanks and the "*" of an unknown length are refused.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return os::http::parse_content_length(text);
}

}  // namespace

std::uint64_t max_artifact_bytes() { return config::build_settings().max_artifact_bytes; }

// Gives a text for any number, so a message can be built from whatever a server sends; 306 and
// 599, for example, end in the default.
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

// The backticks belong to the text: 404 gives "`Download request failed with status: 404 Not
// Found`".
std::string download_status_message(long status) {
  return "`Download request failed with status: " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
         "`";
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = decimal(value.substr(0, dash));
  const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  const auto length = decimal(value.substr(slash + 1));
  // What passes keeps first <= last < length, so the length is at least 1 and the subtractions in
  // take_head() cannot go below zero.
  if (!first || !last || !length || *first > *last || *last >= *length) return std::nullopt;
  return ContentRange{*first, *last, *length};
}

// Picks the value that a later If-Range can carry, or an empty string when there is none. A weak
// ETag such as W/"abc" does not begin with a quote and is refused, and Last-Modified does not
// stand in for it, since it is used only when no ETag came at all.
std::string validator_of(const std::optional<std::string>& etag, const std::optional<std::string>& last_modified) {
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one.
  if (etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"') return *etag;
  if (last_modified && !last_modified->empty() && !etag) return *last_modified;
  return {};
}

Result<std::uint64_t> download_artifact(const AbsoluteUrl& url, const os::http::RequestOptions& options,
                                        os::NewFile& file, const ArtifactCallbacks& callbacks,
                                        std::uint64_t maximum_bytes, const std::optional<ResumeFrom>& resume) {
  FileSink sink(url, file, callbacks, maximum_bytes, resume);
  // A copy, so that the range headers of this request do not end up in the caller's options.
  os::http::RequestOptions ranged = options;
  if (resume) {
    // With 400 bytes kept this asks for "bytes=400-", everything from the first missing byte on.
    ranged.headers.emplace_back("Range", "bytes=" + std::to_string(resume->kept_bytes) + "-");
    // Makes the range conditional: if the artifact has changed on the server, the answer is the
    // whole new one instead of a part that does not fit the kept bytes.
    ranged.headers.emplace_back("If-Range", resume->validator);
  }
  if (Status received = os::http::get(url, ranged, sink); !received) {
    // Only a transfer that failed after its body was accepted is reported as broken off; a refused
    // answer or a connection that never delivered a head is not.
    if (sink.broken_off() && callbacks.on_broken_off) callbacks.on_broken_off();
    return std::unexpected(received.error());
  }
  // The client can report success for a body that ended early, so the count is compared here and a
  // short body is treated as a broken transfer.
  if (sink.short_of_length()) {
    if (callbacks.on_broken_off) callbacks.on_broken_off();
    return fail(os::http::error_for_url(os::http::kBodyError, url.display, "the body ended before the artifact did"));
  }
  // Says that all bytes have arrived, not that they are genuine: the caller finishes its signature
  // check after this function returns.
  if (callbacks.on_finished) callbacks.on_finished();
  // The size of the whole artifact, kept bytes included, which is the length the verifier has to
  // be finished with.
  return sink.received();
}

}  // namespace ervo::update
