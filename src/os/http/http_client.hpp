// The HTTP client of the updater: one blocking GET that hands the final response's head, then its body pieces, to a
// sink. The interface is portable; one implementation is linked per platform (curl_client.cpp on libcurl;
// winhttp_client.cpp on Windows, chosen in this folder's CMakeLists.txt). Every implementation keeps the rules and
// messages written here, message for message.
//
// Rules of every request:
// - The address is the href of an already-parsed URL (AbsoluteUrl), requested exactly as serialized: no second
//   parse, no re-encoding. Only http and https are requested; a redirect is followed (at most 10), but never from
//   https to another scheme.
// - TLS certificates and host names are verified against the system's store unless RequestOptions says otherwise.
// - Proxies come from the platform's usual detection (libcurl: https_proxy/HTTPS_PROXY for https addresses,
//   http_proxy for http ones, all_proxy/ALL_PROXY, no_proxy/NO_PROXY; curl ignores the upper-case HTTP_PROXY because
//   a CGI request header can set it, so the curl client honours it itself for http addresses unless http_proxy is
//   set or REQUEST_METHOD says the process runs as a CGI program).
// - No time limit unless RequestOptions::stall_limit_seconds sets one: a hanging server holds only the update task.
// - Headers: RequestOptions::headers as given, then "Accept: " + default_accept when those hold no Accept header and
//   default_accept is not empty, and a User-Agent of RequestOptions::user_agent. No content coding is asked for, so the
//   body arrives as the server sent it.
//
// Failures, each one message built by error_for_url() with the address's display form (password left out):
// - before the final response's head arrived (connection, name resolution, TLS, proxy, a handle that cannot be
//   made): kSendError + ": " + the platform's detail; the sink saw nothing;
// - a refused redirect: kRedirectError, with the detail "a redirect from https to another scheme is refused" for an
//   https request sent elsewhere, or the platform's detail (too many redirects); the sink saw nothing;
// - after the head was handed to the sink (connection broken, body shorter than its Content-Length, a broken
//   chunked encoding): kBodyError + ": " + the platform's detail;
// - a sink callback that returns an error stops the transfer at once; get() then returns that error unchanged, and
//   no callback runs after it.
// An HTTP status outside 2xx is not a failure of the client: it reaches the sink's on_head like any other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/error.hpp"

namespace ervo::os::http {

// An already-parsed absolute URL (made by the updater's URL parser, update/check/endpoint_url.hpp).
struct AbsoluteUrl {
  std::string href;    // the serialized URL, as it is requested
  std::string scheme;  // lower case, without ":"
  // The serialized URL without its password, for messages: a password given in the user-info is never shown.
  std::string display;
};

inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kDecodeError = "error decoding response body";
inline constexpr std::string_view kBodyError = "request or response body error";
inline constexpr std::string_view kRedirectError = "error following redirect";

// `description` + " for url (" + `url` + ")", then ": " + `detail` when there is one. `url` is a display form
// (AbsoluteUrl::display), never one that carries a password. Any thread.
std::string error_for_url(std::string_view description, std::string_view url, std::string_view detail = {});

// The value of a Content-Length header when it is a plain decimal number (digits only, surrounding blanks allowed),
// else nothing. Any thread.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// `text` without the blanks around a header's name or value (spaces and tabs; a line end at its end too).
std::string_view trim_blanks(std::string_view text);

struct RequestOptions {
  // Extra request headers, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // The Accept value sent when `headers` holds no Accept header; empty: none.
  std::string default_accept;
  // The User-Agent value (the updater's is update::updater_user_agent()); empty: none.
  std::string user_agent;
  // Only the updater's two "dangerous" settings turn these on.
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // Longest wait, in seconds, for connecting and for each further piece of the answer (a kSendError or kBodyError
  // saying the operation timed out); 0: none. The installer's runtime step, which a person waits for, sets one.
  unsigned stall_limit_seconds = 0;
};

// The head of the final response, the one whose body follows (after redirects; interim 1xx responses never count).
struct ResponseHead {
  long status = 0;
  // The final response's Content-Length, when it is a plain decimal number (parse_content_length); for a response
  // with more than one Content-Length header, the last one.
  std::optional<std::uint64_t> content_length;
  // The final response's Content-Range, ETag and Last-Modified values as sent (surrounding blanks removed), for a
  // ranged request; for a header sent more than once, the last one.
  std::optional<std::string> content_range;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// Receives one response. All calls come on the thread that called get(), in this order: on_head exactly once when
// the final head has arrived (at the latest, when the transfer ends, also for an empty body or one that broke off
// before its first byte), then on_body for each piece of the body (never an empty piece). A callback stops the
// transfer by returning an error, which get() then returns unchanged. Callbacks must not throw; an exception that
// escapes anyway stops the transfer as a kBodyError whose detail is the exception's text.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual Status on_head(const ResponseHead& head) = 0;
  virtual Status on_body(std::span<const std::uint8_t> piece) = 0;
};

// GETs `url` under the rules above and hands the final response to `sink`. Success: the whole body was handed over
// (the transfer ended as the response said it would). Blocks the calling thread (the update worker) for the whole
// transfer; requests on different threads are independent.
Status get(const AbsoluteUrl& url, const RequestOptions& options, ResponseSink& sink);

}  // namespace ervo::os::http
