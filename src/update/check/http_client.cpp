/*
 * Builds a libcurl easy handle from a URL and options, runs the GET, and sorts the outcome into
 * send, redirect or body errors. Request::create() applies the options and returns a Request that
 * owns the header list and error buffer curl points into. perform() runs the transfer and
 * classifies a failure from curl's result code, the redirect count and the response status. get()
 * chains the two and gathers the body in a string, so a broken body still yields the status and
 * the bytes received.
 */
#include "update/check/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>

#ifndef ERVO_UPDATER_VERSION
#error "ERVO_UPDATER_VERSION must be defined by the build"
#endif

namespace ervo::update::http {
namespace {

// libcurl's global setup has to precede the first easy handle. call_once also makes a second
// thread wait until a setup in progress has finished.
void initialize_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sizes are compared first because std::equal reads as many characters from `b` as `a` has. The
// casts matter: std::tolower is undefined for negative char values other than EOF.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// A variable that is set but empty counts as unset. The result points into the process environment
// and is not a copy, so use it before the environment changes.
const char* nonempty_environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The upper-case HTTP_PROXY for an http address, when curl would not look at it (see the header).
const char* uppercase_http_proxy_for(std::string_view url) {
  if (!starts_with_ignoring_case(url, "http://")) return nullptr;
  // The two tests differ: an empty http_proxy does not block HTTP_PROXY, while REQUEST_METHOD
  // blocks it even when empty.
  if (nonempty_environment("http_proxy") || std::getenv("REQUEST_METHOD")) return nullptr;
  return nonempty_environment("HTTP_PROXY");
}

// Write callback for curl; `user` is the std::string given as CURLOPT_WRITEDATA. Returning a
// number other than size * count would make curl stop the transfer with CURLE_WRITE_ERROR.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string user_agent() { return std::string("ervo-updater/") + ERVO_UPDATER_VERSION; }

std::string error_for_url(std::string_view description, std::string_view url, std::string_view detail) {
  std::string message = std::string(description) + " for url (" + std::string(url) + ")";
  if (!detail.empty()) message += ": " + std::string(detail);
  return message;
}

Result<Request> Request::create(std::string url, const RequestOptions& options) {
  initialize_curl_once();
  Request request;
  // Stored before the first check that can fail, because the error messages below read the address
  // from request.url_; `url` is moved from after this.
  request.url_ = std::move(url);
  request.easy_.reset(curl_easy_init());
  if (!request.easy_) return fail(error_for_url(kSendError, request.url_, "cannot create a transfer handle"));
  // curl keeps this raw pointer for the life of the handle. The buffer is on the heap so that its
  // address stays the same when the Request is moved to the caller.
  request.error_buffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  request.error_buffer_[0] = '\0';

  const bool https = starts_with_ignoring_case(request.url_, "https://");
  bool has_accept = false;
  // Nothing owns this list until headers_ takes it below, so each early return before that has to
  // free it.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : options.headers) {
    has_accept = has_accept || equals_ignoring_case(name, "accept");
    const std::string line = name + ": " + value;
    // curl copies the line, so the local string may go. On failure it returns null and leaves the
    // old list intact, hence the separate `longer`: assigning straight to `list` would lose the
    // only pointer to it.
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (!longer) {
      curl_slist_free_all(list);
      return fail(error_for_url(kSendError, request.url_, "out of memory"));
    }
    list = longer;
  }
  if (!has_accept && !options.default_accept.empty()) {
    const std::string line = "Accept: " + options.default_accept;
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (!longer) {
      curl_slist_free_all(list);
      return fail(error_for_url(kSendError, request.url_, "out of memory"));
    }
    list = longer;
  }
  // CURLOPT_HTTPHEADER stores the pointer without copying the list, so the Request must hold it
  // for as long as the handle may run.
  request.headers_.reset(list);

  CURL* h = request.easy_.get();
  const std::string agent = user_agent();
  CURLcode rc = CURLE_OK;
  // Keeps the first failing result and ignores later ones, so one check after all the options is
  // enough, and its message tells the original cause.
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url_.c_str()));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, request.error_buffer_.get()));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, request.headers_.get()));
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
  // An explicit proxy overrides curl's own environment lookup, so the option is left untouched
  // when there is nothing to add.
  if (const char* proxy = uppercase_http_proxy_for(request.url_)) set(curl_easy_setopt(h, CURLOPT_PROXY, proxy));
  if (rc != CURLE_OK) return fail(error_for_url(kSendError, request.url_, curl_easy_strerror(rc)));
  return request;
}

Status Request::perform() {
  // Both results are reset on each run, so a message or flag from an earlier perform() cannot be
  // taken for this one's.
  error_buffer_[0] = '\0';
  failed_in_body_ = false;
  const CURLcode rc = curl_easy_perform(easy_.get());
  if (rc == CURLE_OK) return {};

  // curl does not write a detail for every error; an empty buffer falls back to the generic text
  // for the code.
  const std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_.get()) : curl_easy_strerror(rc);
  long redirects = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
    const bool https = starts_with_ignoring_case(url_, "https://");
    return fail(
        error_for_url(kRedirectError, url_, https ? "a redirect from https to another scheme is refused" : detail));
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) return fail(error_for_url(kRedirectError, url_, detail));
  // Once a response head has arrived, a broken or refused transfer is a body error.
  const bool body_failure = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR ||
                            rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_HTTP2_STREAM || rc == CURLE_HTTP2 ||
                            rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OUT_OF_MEMORY;
  // Some of these codes also occur before any response. A connection reset before the status line
  // leaves status() at 0 and is a send error; a 200 response cut short gives CURLE_PARTIAL_FILE
  // with status 200 and is a body error.
  if (body_failure && status() != 0) {
    failed_in_body_ = true;
    return fail(error_for_url(kBodyError, url_, detail));
  }
  return fail(error_for_url(kSendError, url_, detail));
}

long Request::status() const {
  // Stays 0 if curl cannot supply the value.
  long code = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

Result<Response> get(std::string url, const RequestOptions& options) {
  auto request = Request::create(std::move(url), options);
  if (!request) return std::unexpected(request.error());
  Response response;
  curl_easy_setopt(request->handle(), CURLOPT_WRITEFUNCTION, append_to_string);
  // curl writes through this pointer during perform() only, so `response` can be returned once the
  // transfer is over.
  curl_easy_setopt(request->handle(), CURLOPT_WRITEDATA, &response.body);
  response.body_read = request->perform();
  // A body failure passes this test on purpose: the caller gets the status, the partial body and
  // the error in body_read. A 404 also arrives as a normal response.
  if (!response.body_read && !request->failed_in_body()) return std::unexpected(response.body_read.error());
  response.status = request->status();
  return response;
}

}  // namespace ervo::update::http
