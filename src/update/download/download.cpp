#include "update/download/download.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "update/check/http_client.hpp"

namespace ervo::update {
namespace {

// Larger receive buffers mean fewer callbacks for large artifacts.
constexpr long kReceiveBufferBytes = 512 * 1024;

// Faults in the pages of the reserved artifact buffer on a helper thread a little ahead of the transfer, so that the
// receiving thread does not stop for a page fault every 4 KiB. MADV_POPULATE_WRITE maps pages writable without
// touching their contents, so it cannot disturb bytes that are written at the same time; on kernels without it the
// call fails and nothing changes. The helper never runs more than kAheadBytes beyond the bytes received, so that an
// announced length the body does not have costs no memory.
class BufferPrefault {
 public:
  static constexpr std::size_t kWorthwhileBytes = 8 << 20;
  static constexpr std::size_t kAheadBytes = 32 << 20;
  static constexpr std::size_t kStepBytes = 4 << 20;

  ~BufferPrefault() { join(); }

  void start(std::uint8_t* data, std::size_t size) {
    if (size < kWorthwhileBytes) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    base_ = reinterpret_cast<std::uintptr_t>(data);
    populated_ = (base_ + page - 1) & ~(page - 1);
    end_ = (base_ + size) & ~(page - 1);
    page_mask_ = ~(page - 1);
    if (end_ <= populated_) return;
    try {
      helper_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
    }
  }

  // The receiving thread's progress: `total` bytes are in the buffer.
  void received(std::size_t total) {
    if (!helper_.joinable() || total < notified_ + kStepBytes) return;
    notified_ = total;
    std::lock_guard lock(mutex_);
    received_ = total;
    changed_.notify_one();
  }

  // Must run before the buffer is freed or moved.
  void join() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_one();
    }
    helper_.join();
  }

 private:
  void run() {
    while (populated_ < end_) {
      std::uintptr_t target = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || limit() > populated_; });
        if (stopping_) return;
        target = limit();
      }
      ::madvise(reinterpret_cast<void*>(populated_), target - populated_, MADV_POPULATE_WRITE);
      populated_ = target;
    }
  }

  // How far the helper may go: kAheadBytes beyond the bytes received, within the buffer. Under the mutex.
  std::uintptr_t limit() const { return std::min(end_, (base_ + received_ + kAheadBytes) & page_mask_); }

  std::uintptr_t base_ = 0;
  std::uintptr_t populated_ = 0;  // helper only, after start()
  std::uintptr_t end_ = 0;
  std::uintptr_t page_mask_ = 0;
  std::size_t notified_ = 0;  // receiving thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
  bool stopping_ = false;
  std::thread helper_;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// Appends the body to one growing buffer, reserved from the announced length.
class MemorySink final : public http::ResponseSink {
 public:
  MemorySink(const AbsoluteUrl& url, const BytesCallback& on_bytes, const ChunkCallback& on_chunk)
      : url_(url), on_bytes_(on_bytes), on_chunk_(on_chunk) {}
  ~MemorySink() override { prefault_.join(); }

  Status on_head(const http::ResponseHead& head) override {
    if (!is_success(head.status)) return fail(download_status_message(head.status));
    content_length_ = head.content_length;
    if (content_length_) {
      // A length the memory cannot hold is left to the growth below to report.
      try {
        buffer_.reserve(static_cast<std::size_t>(*content_length_));
        prefault_.start(buffer_.data(), buffer_.capacity());
      } catch (const std::exception&) {
      }
    }
    return {};
  }

  Status on_body(std::span<const std::uint8_t> piece) override {
    if (buffer_.capacity() - buffer_.size() < piece.size()) prefault_.join();  // the buffer will move
    try {
      buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    } catch (const std::exception&) {
      return fail(http::error_for_url(http::kBodyError, url_.display, "out of memory"));
    }
    prefault_.received(buffer_.size());
    on_bytes_(std::span<const std::uint8_t>(buffer_.data() + buffer_.size() - piece.size(), piece.size()));
    on_chunk_(piece.size(), content_length_);
    return {};
  }

  std::vector<std::uint8_t> take() {
    prefault_.join();
    return std::move(buffer_);
  }

 private:
  const AbsoluteUrl& url_;
  const BytesCallback& on_bytes_;
  const ChunkCallback& on_chunk_;
  std::optional<std::uint64_t> content_length_;
  std::vector<std::uint8_t> buffer_;
  BufferPrefault prefault_;  // declared last, so that it is joined before the buffer goes
};

}  // namespace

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

Result<std::vector<std::uint8_t>> download_artifact(const AbsoluteUrl& url, const http::RequestOptions& options,
                                                    const BytesCallback& on_bytes, const ChunkCallback& on_chunk,
                                                    const FinishedCallback& on_finished) {
  MemorySink sink(url, on_bytes, on_chunk);
  if (Status received = http::get(url, options, sink); !received) return std::unexpected(received.error());
  on_finished();
  return sink.take();
}

}  // namespace ervo::update
