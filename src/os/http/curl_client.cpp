// The updater's HTTP client on libcurl: one easy handle per request (see http_client.hpp for the contract).
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "os/http/http_client.hpp"

namespace ervo::os::http {
namespace {

// Larger receive buffers mean fewer callbacks for large artifacts.
constexpr long kReceiveBufferBytes = 512 * 1024;

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

void initialize_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

const char* nonempty_environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The upper-case HTTP_PROXY for an http address, when curl would not look at it (see the header).
const char* uppercase_http_proxy_for(std::string_view url) {
  if (!starts_with_ignoring_case(url, "http://")) return nullptr;
  if (nonempty_environment("http_proxy") || std::getenv("REQUEST_METHOD")) return nullptr;
  return nonempty_environment("HTTP_PROXY");
}

Result<HeaderList> request_headers(const RequestOptions& options) {
  HeaderList list;
  auto append = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) return false;
    (void)list.release();
    list.reset(longer);
    return true;
  };
  bool has_accept = false;
  for (const auto& [name, value] : options.headers) {
    has_accept = has_accept || equals_ignoring_case(name, "accept");
    if (!append(name + ": " + value)) return fail("out of memory");
  }
  if (!has_accept && !options.default_accept.empty() && !append("Accept: " + options.default_accept)) {
    return fail("out of memory");
  }
  return list;
}

// One transfer's bookkeeping between curl's callbacks. Every response head (redirects included) passes through the
// header callback; the final one is the head that is complete when the body begins, or, for a transfer whose body
// never began, the last complete head that curl did not follow.
struct Transfer {
  CURL* handle = nullptr;
  ResponseSink* sink = nullptr;
  const AbsoluteUrl* url = nullptr;
  bool in_head = false;
  long head_status = 0;      // of the head being read or last completed
  ResponseHead head;         // the headers of the head being read or last completed
  long completed_heads = 0;  // heads that are not interim (1xx) responses
  bool head_delivered = false;
  std::optional<Error> stopped;  // the error that stopped the transfer (a sink's, or an exception's)

  // Runs one sink callback; false when it stopped the transfer.
  template <class Callback>
  bool run(Callback&& callback) {
    try {
      if (Status taken = callback(); !taken) {
        stopped = std::move(taken.error());
        return false;
      }
      return true;
    } catch (const std::bad_alloc&) {
      stopped = Error{error_for_url(kBodyError, url->display, "out of memory")};
    } catch (const std::exception& error) {
      stopped = Error{error_for_url(kBodyError, url->display, error.what())};
    } catch (...) {
      stopped = Error{error_for_url(kBodyError, url->display, "unknown exception")};
    }
    return false;
  }

  bool deliver_head() {
    head_delivered = true;
    head.status = head_status;
    return run([this] { return sink->on_head(head); });
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->in_head = true;
    transfer->head = ResponseHead{};
  } else if (transfer->in_head && (line == "\r\n" || line == "\n")) {
    transfer->in_head = false;
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 199) {
      transfer->head_status = status;
      ++transfer->completed_heads;
    }
  } else if (const std::size_t colon = line.find(':'); transfer->in_head && colon != std::string_view::npos) {
    const std::string_view name = trim_blanks(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    ResponseHead& head = transfer->head;
    if (equals_ignoring_case(name, "content-length")) {
      head.content_length = parse_content_length(value);
    } else if (equals_ignoring_case(name, "content-range")) {
      head.content_range = std::string(trim_blanks(value));
    } else if (equals_ignoring_case(name, "etag")) {
      head.etag = std::string(trim_blanks(value));
    } else if (equals_ignoring_case(name, "last-modified")) {
      head.last_modified = std::string(trim_blanks(value));
    }
  }
  return size * count;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length == 0) return 0;
  if (!transfer->head_delivered) {
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->head_status);
    if (!transfer->deliver_head()) return CURL_WRITEFUNC_ERROR;
  }
  const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(data), length);
  if (!transfer->run([&] { return transfer->sink->on_body(piece); })) return CURL_WRITEFUNC_ERROR;
  return length;
}

Result<EasyHandle> configured_handle(const AbsoluteUrl& url, const RequestOptions& options, curl_slist* headers,
                                     char* error_buffer, const std::string& agent) {
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("cannot create a transfer handle");
  CURL* h = easy.get();
  const bool https = url.scheme == "https";
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(h, CURLOPT_URL, url.href.c_str()));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  if (!agent.empty()) set(curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
  // A redirect may never leave https: an https request only follows https locations.
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https"));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L));
  // No time limit: curl's only default limit is the 300 s for connecting (TCP and TLS handshake), so that one is
  // set to the largest value curl takes (about 24 days). A hanging endpoint holds only the update task.
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::numeric_limits<int>::max() / 1000)));
  if (options.stall_limit_seconds > 0) {
    // A limit asked for: connecting, and no byte at all for that long.
    const long limit = static_cast<long>(std::min(options.stall_limit_seconds, 24U * 3600U));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limit));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limit));
  }
  // A proxy's answer to CONNECT is not a response of the server: keep it out of the head bookkeeping.
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  if (const char* proxy = uppercase_http_proxy_for(url.href)) set(curl_easy_setopt(h, CURLOPT_PROXY, proxy));
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return easy;
}

}  // namespace

Status get(const AbsoluteUrl& url, const RequestOptions& options, ResponseSink& sink) {
  initialize_curl_once();
  auto headers = request_headers(options);
  if (!headers) return fail(error_for_url(kSendError, url.display, headers.error().message));
  auto error_buffer = std::make_unique<char[]>(CURL_ERROR_SIZE);
  error_buffer[0] = '\0';
  auto easy = configured_handle(url, options, headers->get(), error_buffer.get(), options.user_agent);
  if (!easy) return fail(error_for_url(kSendError, url.display, easy.error().message));

  Transfer transfer;
  transfer.handle = easy->get();
  transfer.sink = &sink;
  transfer.url = &url;
  curl_easy_setopt(transfer.handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(transfer.handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(transfer.handle, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(transfer.handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(transfer.handle);
  if (transfer.stopped) return std::unexpected(std::move(*transfer.stopped));

  const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.get()) : curl_easy_strerror(rc);
  long redirects = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_REDIRECT_COUNT, &redirects);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
    return fail(error_for_url(kRedirectError, url.display,
                              url.scheme == "https" ? "a redirect from https to another scheme is refused" : detail));
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) return fail(error_for_url(kRedirectError, url.display, detail));

  // A body that never began: the final head is the last complete one, unless curl followed it (then the request
  // to the new location failed before its head).
  if (!transfer.head_delivered && transfer.completed_heads > redirects) {
    if (!transfer.deliver_head()) return std::unexpected(std::move(*transfer.stopped));
  }
  if (rc == CURLE_OK) {
    if (!transfer.head_delivered) return fail(error_for_url(kSendError, url.display, "no response"));
    return {};
  }
  return fail(error_for_url(transfer.head_delivered ? kBodyError : kSendError, url.display, detail));
}

}  // namespace ervo::os::http
