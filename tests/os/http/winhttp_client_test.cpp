// The WinHTTP update client against loopback servers (tests/os/http/with-https-servers.sh): certificates verified
// against the Windows store (trusted, untrusted, wrong host, expired), the two dangerous settings, answers handed to
// the sink (200 streamed, 204, 404), redirects (followed, never from https to http, not forever), the request headers,
// a body cut short; a proxy that demands the credentials of its address.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "os/http/http_client.hpp"
#include "update/check/endpoint_url.hpp"

namespace {

using namespace ervo::update;

// Sends requests through the client's get() to local servers and compares what the sink received
// with what each path is expected to serve. A test calls fetch, which parses the address, runs the
// request with a RecordingSink and returns the status together with the recorded heads and body.
// Ports and log locations come from environment variables set before the run. Where the answer
// cannot show what was sent or which way it went, tests read the servers' logs, one JSON document
// per line. Proxy settings are process-wide, so a ProxyEnvironment must exist before fetch is
// called and lasts until its scope ends.
struct Recorded {
  std::vector<ervo::os::http::ResponseHead> heads;
  std::string body;
  std::size_t pieces = 0;
};

// Returns success from both callbacks, so a failed outcome comes from the client and not from the
// sink. Heads are collected rather than overwritten, which lets a test prove that exactly one was
// delivered.
class RecordingSink final : public ervo::os::http::ResponseSink {
 public:
  explicit RecordingSink(Recorded& into) : into_(into) {}
  ervo::Status on_head(const ervo::os::http::ResponseHead& head) override {
    into_.heads.push_back(head);
    return {};
  }
  ervo::Status on_body(std::span<const std::uint8_t> piece) override {
    // An empty piece would raise the count the streaming test relies on without delivering
    // anything.
    EXPECT_FALSE(piece.empty());
    ++into_.pieces;
    into_.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }

 private:
  // Not owned: the Recorded must outlive the sink. In fetch it is part of the outcome declared
  // before the sink.
  Recorded& into_;
};

// Reads log paths as well as ports. An unset variable gives "0", because a std::string must not be
// built from a null pointer.
std::string port(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "0";
}

struct Outcome {
  ervo::Status status;
  Recorded recorded;
};

// Takes an absolute URL. The outcome keeps what arrived before a failure, so tests can check both
// the error and the heads that came ahead of it.
Outcome fetch(const std::string& address, ervo::os::http::RequestOptions options = {}) {
  Outcome outcome;
  auto url = parse_absolute_url(address);
  EXPECT_TRUE(url) << address;
  RecordingSink sink(outcome.recorded);
  outcome.status = ervo::os::http::get(*url, options, sink);
  return outcome;
}

TEST(WinHttpClient, AnswersReachTheSinkWhateverTheirStatus) {
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  // A 404 is still a successful fetch: the status reports whether an answer came, and its code is
  // read from the head. /to-hello must end with the page of /hello and a single 200 head, so the
  // redirect's own answer may not reach the sink.
  for (const Case& c : {Case{"/hello", 200, "hello over https"}, Case{"/empty", 204, ""},
                        Case{"/missing", 404, "not here"}, Case{"/to-hello", 200, "hello over https"}}) {
    const auto outcome = fetch("https://studio.test" + c.path);
    ASSERT_TRUE(outcome.status) << c.path << ": " << outcome.status.error().message;
    ASSERT_EQ(outcome.recorded.heads.size(), 1u) << c.path;
    EXPECT_EQ(outcome.recorded.heads[0].status, c.status) << c.path;
    EXPECT_EQ(outcome.recorded.body, c.body) << c.path;
  }
}

TEST(WinHttpClient, StreamsALargeChunkedBodyInPieces) {
  const auto outcome = fetch("https://studio.test/big");
  ASSERT_TRUE(outcome.status) << outcome.status.error().message;
  EXPECT_EQ(outcome.recorded.body, std::string(300000, 'x'));
  // More than one piece shows that the body was handed on as it came and not collected first.
  EXPECT_GT(outcome.recorded.pieces, 1u);
  // A chunked answer announces no length, which must show as an absent value and not as 0.
  EXPECT_FALSE(outcome.recorded.heads.at(0).content_length.has_value());
}

TEST(WinHttpClient, CertificatesAreVerifiedUnlessTheDangerousSettingsSayOtherwise) {
  struct Case {
    std::string address;
    bool accept_invalid_certs;
    bool accept_invalid_hostnames;
    bool succeeds;
  };
  const std::string untrusted = "https://studio.test:" + port("ERVO_UNTRUSTED_PORT") + "/hello";
  const std::string wrong_host = "https://studio.test:" + port("ERVO_WRONGHOST_PORT") + "/hello";
  const std::string expired = "https://studio.test:" + port("ERVO_EXPIRED_PORT") + "/hello";
  // Each setting is tried alone against the fault it covers: a wrong host passes with
  // accept_invalid_hostnames only, an untrusted or expired certificate with accept_invalid_certs
  // only. With both off, all three must fail.
  for (const Case& c : {Case{untrusted, false, false, false}, Case{wrong_host, false, false, false},
                        Case{wrong_host, false, true, true}, Case{untrusted, true, false, true},
                        Case{expired, false, false, false}, Case{expired, true, false, true}}) {
    ervo::os::http::RequestOptions options;
    options.accept_invalid_certs = c.accept_invalid_certs;
    options.accept_invalid_hostnames = c.accept_invalid_hostnames;
    const auto outcome = fetch(c.address, options);
    EXPECT_EQ(outcome.status.has_value(), c.succeeds)
        << c.address << " " << c.accept_invalid_certs << " " << c.accept_invalid_hostnames;
    // The expectation above does not stop the test, so an unexpected success has to be kept away
    // from error().
    if (!c.succeeds && !outcome.status) {
      const std::string prefix = "error sending request for url (" + c.address + "): ";
      // rfind with position 0 can match only at the start, so this is a "starts with" check; the
      // reason after the prefix is left open.
      EXPECT_EQ(outcome.status.error().message.rfind(prefix, 0), 0u) << outcome.status.error().message;
      // Verification fails before any answer is accepted, so the sink must have seen nothing.
      EXPECT_TRUE(outcome.recorded.heads.empty());
    }
  }
}

TEST(WinHttpClient, RedirectsNeverLeaveHttpsAndEnd) {
  const auto to_plain = fetch("https://studio.test/to-plain");
  ASSERT_FALSE(to_plain.status);
  EXPECT_EQ(to_plain.status.error().message,
            "error following redirect for url (https://studio.test/to-plain): a redirect from https to another "
            "scheme is refused");
  // The refused redirect's own head is not passed on either.
  EXPECT_TRUE(to_plain.recorded.heads.empty());

  const auto loop = fetch("https://studio.test/loop");
  ASSERT_FALSE(loop.status);
  EXPECT_EQ(loop.status.error().message.rfind("error following redirect for url (https://studio.test/loop): ", 0), 0u)
      << loop.status.error().message;
  // Both failures share the same prefix; this makes sure the loop ended for a reason other than
  // the scheme rule.
  EXPECT_EQ(loop.status.error().message.find("another scheme"), std::string::npos) << loop.status.error().message;
}

TEST(WinHttpClient, ABodyCutShortIsABodyError) {
  const auto outcome = fetch("https://studio.test/cut");
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(outcome.status.error().message.rfind("request or response body error for url (https://studio.test/cut)", 0),
            0u)
      << outcome.status.error().message;
  // The head arrives before the body breaks off, so a caller can hold a valid head, here promising
  // 20 bytes, and still get an error.
  ASSERT_EQ(outcome.recorded.heads.size(), 1u);
  EXPECT_EQ(outcome.recorded.heads[0].content_length, 20u);
}

// The User-Agent the options carry, sent as given.
constexpr char kUserAgent[] = "ervo-test-agent/1.0 (a; b)";

TEST(WinHttpClient, SendsTheUserAgentAndTheDefaultAcceptOnlyWhenNoneIsGiven) {
  ervo::os::http::RequestOptions defaults;
  defaults.default_accept = "application/json";
  defaults.user_agent = kUserAgent;
  ASSERT_TRUE(fetch("https://studio.test/hello?first", defaults).status);
  // The copy keeps default_accept set, so the second request carries both values and its own
  // header has to win.
  ervo::os::http::RequestOptions own = defaults;
  // The upper-case name checks that the client compares header names without regard to case;
  // otherwise the default would be added beside it.
  own.headers = {{"ACCEPT", "text/plain"}, {"X-Extra", "1"}};
  ASSERT_TRUE(fetch("https://studio.test/hello?second", own).status);

  // Wine maps drive Z: to the host's root, so the host path in the variable becomes one this
  // program can open.
  std::ifstream log(std::string("Z:") + port("ERVO_REQUEST_LOG"));
  std::vector<nlohmann::json> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(nlohmann::json::parse(line));
  // The query strings ?first and ?second tell the two requests apart in the shared log. A path
  // that was not logged gives a null document, which the assertions below catch.
  const auto find = [&](const std::string& path) {
    for (const auto& request : requests) {
      if (request.value("path", "") == path) return request;
    }
    return nlohmann::json();
  };
  const auto first = find("/hello?first");
  const auto second = find("/hello?second");
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(first["headers"].value("user-agent", ""), kUserAgent);
  EXPECT_EQ(first["headers"].value("accept", ""), "application/json");
  EXPECT_EQ(second["headers"].value("accept", ""), "text/plain");
  EXPECT_EQ(second["headers"].value("x-extra", ""), "1");
  // The client must not offer compression on its own.
  EXPECT_FALSE(first["headers"].contains("accept-encoding"));
}

// A ranged request: the headers go out as given, and the final head (not a redirect's) brings its Content-Range
// and validators; an If-Range that no longer holds gets the whole body.
TEST(WinHttpClient, RangedRequestsBringTheirRangeAndValidators) {
  struct Case {
    std::string path;
    std::string if_range;
    long status;
    std::optional<std::string> content_range;
    std::string body;
  };
  // Offset 5 of the 20-byte body leaves bytes 5 to 19, which are the 15 characters
  // "56789abcdefghij". The tag "e0" does not match the current "e1", so the last case expects a
  // 200 with all 20 bytes and no Content-Range.
  for (const Case& c : {Case{"/ranged", "\"e1\"", 206, "bytes 5-19/20", "56789abcdefghij"},
                        Case{"/to-ranged", "\"e1\"", 206, "bytes 5-19/20", "56789abcdefghij"},
                        Case{"/ranged", "\"e0\"", 200, std::nullopt, "0123456789abcdefghij"}}) {
    ervo::os::http::RequestOptions options;
    options.headers = {{"Range", "bytes=5-"}, {"If-Range", c.if_range}};
    const auto outcome = fetch("https://studio.test" + c.path, options);
    ASSERT_TRUE(outcome.status) << c.path << ": " << outcome.status.error().message;
    ASSERT_EQ(outcome.recorded.heads.size(), 1u);
    const auto& head = outcome.recorded.heads[0];
    EXPECT_EQ(head.status, c.status) << c.path;
    EXPECT_EQ(head.content_range, c.content_range) << c.path;
    EXPECT_EQ(head.etag, std::optional<std::string>("\"e1\"")) << c.path;
    EXPECT_EQ(head.last_modified, std::optional<std::string>("Tue, 05 Jan 2027 00:00:00 GMT")) << c.path;
    // The length is that of the bytes sent, 15 for the partial answers; the full size of 20 stands
    // only in Content-Range.
    EXPECT_EQ(head.content_length, std::optional<std::uint64_t>(c.body.size())) << c.path;
    EXPECT_EQ(outcome.recorded.body, c.body) << c.path;
  }
}

// Sets environment variables for one scope; every proxy variable the client reads starts unset.
class ProxyEnvironment {
 public:
  // Clearing comes first so that the given values survive it. Windows ignores case in variable
  // names, so the upper-case list also clears lower-case spellings.
  explicit ProxyEnvironment(std::vector<std::pair<std::wstring, std::wstring>> values) {
    for (const wchar_t* name : {L"HTTPS_PROXY", L"HTTP_PROXY", L"ALL_PROXY", L"NO_PROXY", L"REQUEST_METHOD"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
    for (const auto& [name, value] : values) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  // Leaves the variables unset instead of restoring earlier values, so the next test starts
  // without a proxy.
  ~ProxyEnvironment() {
    for (const wchar_t* name : {L"HTTPS_PROXY", L"HTTP_PROXY", L"ALL_PROXY", L"NO_PROXY", L"REQUEST_METHOD"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }
};

// Reads the whole log anew on each call. Tests take its size before a request and treat entries
// from that index on as their own.
std::vector<nlohmann::json> proxy_log() {
  std::ifstream log(std::string("Z:") + port("ERVO_PROXY_LOG"));
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(log, line);) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

// Widens char by char, which is right only for ASCII; the proxy addresses passed here are ASCII.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The password as the address carries it: space, "@" and ":" percent-encoded.
const std::string kProxyUserInfo = "ervo:s3cret%20p%40ss%3Aword";

// Plain http only: wine's WinHTTP reads a proxy's answer to CONNECT without looking at its status, so a 407 there
// cannot be answered under wine (on Windows the same 407 reaches the same code as for http).
TEST(WinHttpClient, TheProxyAddressesCredentialsAnswerAProxyThatDemandsThem) {
  const std::string proxy = "127.0.0.1:" + port("ERVO_AUTH_PROXY_PORT");
  const std::string plain = "http://studio.test:" + port("ERVO_PLAIN_PORT") + "/hello";
  // Covers a lower-case name with a full URL and ALL_PROXY with an address that has no scheme.
  for (const auto& [name, value] : {std::pair{L"http_proxy", "http://" + kProxyUserInfo + "@" + proxy + "/"},
                                    std::pair{L"ALL_PROXY", kProxyUserInfo + "@" + proxy}}) {
    const std::size_t before = proxy_log().size();
    const ProxyEnvironment environment({{name, wide(value)}});
    const auto outcome = fetch(plain);
    ASSERT_TRUE(outcome.status) << value << ": " << outcome.status.error().message;
    ASSERT_EQ(outcome.recorded.heads.size(), 1u) << value;
    EXPECT_EQ(outcome.recorded.heads[0].status, 200) << value;
    EXPECT_EQ(outcome.recorded.body, "hello over https") << value;
    const auto log = proxy_log();
    // The proxy has to be asked at least twice. With 4 entries before, index 4 is the attempt
    // without credentials and the last entry, index 5 or later, the one with them.
    ASSERT_GE(log.size(), before + 2) << value << ": the proxy was not asked first without, then with credentials";
    EXPECT_EQ(log.back().value("target", ""), plain) << value;
    // The default is the failing value, here and in the next check, so an entry without the field
    // cannot pass.
    EXPECT_FALSE(log[before].value("authorized", true)) << value;
    EXPECT_TRUE(log.back().value("authorized", false)) << value;
  }
}

// The address's user-info is no part of the proxy's host name (it was: every request failed with os error 12007).
TEST(WinHttpClient, AProxyAddressWithCredentialsStillNamesItsHostForHttps) {
  const std::size_t before = proxy_log().size();
  const ProxyEnvironment environment(
      {{L"HTTPS_PROXY", wide("http://" + kProxyUserInfo + "@127.0.0.1:" + port("ERVO_OPEN_PROXY_PORT"))}});
  const auto outcome = fetch("https://studio.test/hello?through-the-proxy");
  ASSERT_TRUE(outcome.status) << outcome.status.error().message;
  EXPECT_EQ(outcome.recorded.heads.size(), 1u);
  // The request reached the site's server through the tunnel. (Wine's WinHTTP asks for the absolute address inside
  // the tunnel, which the test server does not know: hence the path's end, not the page.)
  std::ifstream requests(std::string("Z:") + port("ERVO_REQUEST_LOG"));
  bool arrived = false;
  for (std::string line; std::getline(requests, line);) {
    // The query is used by no other test, so a matching path can only come from this request.
    arrived = arrived || nlohmann::json::parse(line).value("path", "").ends_with("/hello?through-the-proxy");
  }
  EXPECT_TRUE(arrived);
  const auto log = proxy_log();
  ASSERT_GT(log.size(), before);
  EXPECT_EQ(log.back().value("method", ""), "CONNECT");
  // The tunnel target is the site's host with the default https port, without anything from the
  // proxy's own address.
  EXPECT_EQ(log.back().value("target", ""), "studio.test:443");
}

TEST(WinHttpClient, WithoutOrWithWrongCredentialsThePasswordIsInNoMessage) {
  const std::string proxy = "127.0.0.1:" + port("ERVO_AUTH_PROXY_PORT");
  for (const std::string& user_info : {std::string(), std::string("ervo:wrong%20p%40ss@")}) {
    const ProxyEnvironment environment({{L"HTTPS_PROXY", wide("http://" + user_info + proxy)}});
    const auto outcome = fetch("https://studio.test/hello");
    // Either result is accepted, an error or the proxy's own 407, as long as no password leaks and
    // the page is not fetched.
    if (outcome.status) {
      // What the proxy answered reaches the sink as a status: never the server's page.
      ASSERT_EQ(outcome.recorded.heads.size(), 1u);
      EXPECT_EQ(outcome.recorded.heads[0].status, 407) << user_info;
    } else {
      // The password is looked for both decoded and as written in the address.
      EXPECT_EQ(outcome.status.error().message.find("p@ss"), std::string::npos) << outcome.status.error().message;
      EXPECT_EQ(outcome.status.error().message.find("p%40ss"), std::string::npos) << outcome.status.error().message;
    }
    EXPECT_NE(outcome.recorded.body, "hello over https") << user_info;
  }
  // An unreachable proxy with credentials: its message names neither them nor their parts.
  const ProxyEnvironment environment({{L"HTTPS_PROXY", wide("http://" + kProxyUserInfo + "@127.0.0.1:9")}});
  const auto outcome = fetch("https://studio.test/hello");
  ASSERT_FALSE(outcome.status);
  // "s3cret" reads the same encoded and decoded, so one search covers both forms.
  EXPECT_EQ(outcome.status.error().message.find("s3cret"), std::string::npos) << outcome.status.error().message;
}

TEST(WinHttpClient, InACgiRequestNoSpellingOfHttpProxyIsTakenForHttp) {
  const std::string proxy = "http://" + kProxyUserInfo + "@127.0.0.1:" + port("ERVO_AUTH_PROXY_PORT");
  const std::string plain = "http://studio.test:" + port("ERVO_PLAIN_PORT") + "/hello";
  // All three spellings name one variable on Windows. REQUEST_METHOD marks a CGI process, where
  // HTTP_PROXY can be filled from a request's Proxy header and so be chosen by whoever sent it.
  for (const wchar_t* spelling : {L"HTTP_PROXY", L"http_proxy", L"Http_Proxy"}) {
    const std::size_t before = proxy_log().size();
    const ProxyEnvironment environment({{spelling, wide(proxy)}, {L"REQUEST_METHOD", L"GET"}});
    const auto outcome = fetch(plain);
    ASSERT_TRUE(outcome.status) << outcome.status.error().message;
    // Success alone would prove little, since the proxy can fetch this page too; the unchanged log
    // shows a direct connection.
    EXPECT_EQ(proxy_log().size(), before) << "went through the proxy";
  }
}

}  // namespace
