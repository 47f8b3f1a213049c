// The updater's HTTPS client, on libcurl: one easy handle per request, TLS verified against the system's CA store,
// proxies from the environment, redirects followed but never from https to another scheme, no time limit.
//
// Proxy variables: curl's own detection applies (https_proxy/HTTPS_PROXY for https addresses, http_proxy for http
// ones, all_proxy/ALL_PROXY, no_proxy/NO_PROXY). curl ignores the upper-case HTTP_PROXY on purpose, because in a CGI
// program it can be set by a request header; this client honours it too, for http addresses, unless http_proxy is
// set or REQUEST_METHOD says the process runs as a CGI program.
//
// Every failure becomes one message: a short description, " for url (", the requested address, ")", and, after a
// colon, curl's detail; for example "error sending request for url (https://studio.test/latest.json): Could not
// resolve host: studio.test".
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace ervo::update::http {

inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kDecodeError = "error decoding response body";
inline constexpr std::string_view kBodyError = "request or response body error";
inline constexpr std::string_view kRedirectError = "error following redirect";

// The User-Agent of every request: the updater's product token, "/", its version.
std::string user_agent();

// `description` + " for url (" + `url` + ")", then ": " + `detail` when there is one.
std::string error_for_url(std::string_view description, std::string_view url, std::string_view detail = {});

struct RequestOptions {
  // Extra request headers, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // The Accept value sent when `headers` holds no Accept header; empty: none.
  std::string default_accept;
  // Only the updater's two "dangerous" settings turn these on.
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// One GET request on its own easy handle, configured with the rules above. A caller that wants the body as it
// arrives sets CURLOPT_WRITEFUNCTION / CURLOPT_WRITEDATA (and CURLOPT_HEADERFUNCTION) on handle() before perform().
// Not shared between threads; blocks the calling thread while it runs.
class Request {
 public:
  static Result<Request> create(std::string url, const RequestOptions& options);

  CURL* handle() const { return easy_.get(); }
  const std::string& url() const { return url_; }

  // Runs the transfer to its end. A failure (connection, TLS, refused redirect, a write callback that stopped the
  // transfer, a broken body) comes back in the message form above; an HTTP error status is not a failure.
  Status perform();

  // The final response's status code (after redirects), 0 when none was received.
  long status() const;

  // After a failed perform(): whether the final response's head had arrived and its body then failed (broken
  // connection, truncated body, a write callback that stopped the transfer).
  bool failed_in_body() const { return failed_in_body_; }

 private:
  Request() = default;

  EasyHandle easy_;
  HeaderList headers_;
  std::string url_;
  std::unique_ptr<char[]> error_buffer_;
  bool failed_in_body_ = false;
};

struct Response {
  long status = 0;
  std::string body;
  // The error when the body broke off after the head had arrived (see Request::failed_in_body).
  Status body_read;
};

// A GET request whose whole body is read into memory. Fails when no final response arrived (no connection, TLS,
// a refused redirect); a response whose body broke off comes back with `body_read` holding the error.
Result<Response> get(std::string url, const RequestOptions& options);

}  // namespace ervo::update::http
