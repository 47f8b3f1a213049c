// The HTTP client's contract (http_client.hpp) against a real HTTPS server on loopback: what the sink sees, in which
// order, and which failure comes back in which form. A second client implementation must pass the same table.
#include "os/http/http_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_https_suite.hpp"
#include "support/test_server.hpp"
#include "update/check/endpoint_url.hpp"

namespace ervo::os::http {
namespace {

using nlohmann::json;
using testing::TestNet;
using testing::TestServer;

// Records every call; optionally refuses at the head or at the n-th body piece, or throws there.
class RecordingSink final : public ResponseSink {
 public:
  enum class Stop { never, at_head, at_first_piece, throw_at_first_piece };
  explicit RecordingSink(Stop stop = Stop::never) : stop_(stop) {}

  Status on_head(const ResponseHead& head) override {
    calls.push_back("head");
    heads.push_back(head);
    if (stop_ == Stop::at_head) return fail("sink refused the head");
    return {};
  }
  Status on_body(std::span<const std::uint8_t> piece) override {
    calls.push_back(piece.empty() ? "empty piece" : "piece");
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (stop_ == Stop::at_first_piece) return fail("sink refused a piece");
    if (stop_ == Stop::throw_at_first_piece) throw std::runtime_error("sink threw");
    return {};
  }

  std::vector<std::string> calls;
  std::vector<ResponseHead> heads;
  std::string body;

 private:
  Stop stop_;
};

class HttpClient : public testing::LoopbackHttpsSuite<HttpClient> {
 protected:
  void SetUp() override {
    LoopbackHttpsSuite::SetUp();
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
  }

  static Status fetch(const std::string& address, RecordingSink& sink) {
    auto url = update::parse_absolute_url(address);
    if (!url) return std::unexpected(url.error());
    return get(*url, RequestOptions{}, sink);
  }
};

std::string text_of(std::size_t size) {
  std::string text(size, 'x');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(HttpClient, SinkSeesOneFinalHeadThenTheBody) {
  const std::string big = text_of(700 * 1024);
  server_->set_routes({
      {"/plain", {{"body", "hello"}}},
      {"/chunked", {{"body", big}, {"chunked", true}, {"chunk_size", 5000}}},
      {"/empty", {{"body", ""}}},
      {"/missing", {{"status", 404}, {"body", "not here"}}},
      {"/moved", {{"redirect", "/plain"}}},
      {"/moved-twice", {{"redirect", "https://studio.test/moved"}}},
      {"/odd-length", {{"body", "abc"}, {"headers", {{"Content-Length", "+3"}}}}},
      {"/no-content", {{"status", 204}}},
  });
  struct Case {
    std::string path;
    long status;
    std::optional<std::uint64_t> length;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/plain", 200, 5, "hello"},
           {"/chunked", 200, std::nullopt, big},
           {"/empty", 200, 0, ""},
           {"/missing", 404, 8, "not here"},
           {"/moved", 200, 5, "hello"},
           {"/moved-twice", 200, 5, "hello"},
           {"/odd-length", 200, std::nullopt, "abc"},
           {"/no-content", 204, std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    const Status received = fetch("https://studio.test" + c.path, sink);
    ASSERT_TRUE(received) << received.error().message;
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].status, c.status);
    EXPECT_EQ(sink.heads[0].content_length, c.length);
    EXPECT_EQ(sink.body, c.body);
    EXPECT_EQ(sink.calls.front(), "head");
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "empty piece"), 0);
  }
}

// A ranged request: the headers go out as given, and the final head (not a redirect's) brings its Content-Range
// and validators; an If-Range that no longer holds gets the whole body.
TEST_F(HttpClient, RangedRequestsBringTheirRangeAndValidators) {
  const nlohmann::json validators = {{"ETag", "\"e1\""}, {"Last-Modified", "Tue, 05 Jan 2027 00:00:00 GMT"}};
  server_->set_routes({
      {"/ranged", {{"body", "0123456789abcdefghij"}, {"ranges", true}, {"headers", validators}}},
      {"/to-ranged", {{"redirect", "/ranged"}, {"headers", {{"ETag", "\"moved\""}, {"Content-Range", "bytes 0-0/1"}}}}},
  });
  struct Case {
    std::string path;
    std::string if_range;
    long status;
    std::optional<std::string> content_range;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"/ranged", "\"e1\"", 206, "bytes 5-19/20", "56789abcdefghij"},
                                         {"/to-ranged", "\"e1\"", 206, "bytes 5-19/20", "56789abcdefghij"},
                                         {"/ranged", "\"e0\"", 200, std::nullopt, "0123456789abcdefghij"}}) {
    SCOPED_TRACE(c.path + " " + c.if_range);
    RecordingSink sink;
    RequestOptions options;
    options.headers = {{"Range", "bytes=5-"}, {"If-Range", c.if_range}};
    auto url = update::parse_absolute_url("https://studio.test" + c.path);
    ASSERT_TRUE(url);
    const Status received = get(*url, options, sink);
    ASSERT_TRUE(received) << received.error().message;
    ASSERT_EQ(sink.heads.size(), 1u);
    const ResponseHead& head = sink.heads[0];
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.content_range, c.content_range);
    EXPECT_EQ(head.etag, std::optional<std::string>("\"e1\""));
    EXPECT_EQ(head.last_modified, std::optional<std::string>("Tue, 05 Jan 2027 00:00:00 GMT"));
    EXPECT_EQ(head.content_length, std::optional<std::uint64_t>(c.body.size()));
    EXPECT_EQ(sink.body, c.body);
  }
}

TEST_F(HttpClient, FailuresComeBackInTheirForms) {
  server_->set_routes({
      {"/cut", {{"body", text_of(10000)}, {"truncate", 100}}},
      {"/cut-before-body", {{"body", text_of(10000)}, {"truncate", 0}}},
      {"/missing-cut", {{"status", 404}, {"body", text_of(10000)}, {"truncate", 10}}},
      {"/to-http", {{"redirect", "http://studio.test/plain"}}},
      {"/to-closed-port", {{"redirect", "https://studio.test:1/plain"}}},
      {"/loop", {{"redirect", "/loop"}}},
      {"/closed", {{"close", true}}},
  });
  struct Case {
    std::string address;
    std::string message_start;  // the whole message up to the platform's detail
    std::optional<long> head;   // the status the sink saw, if it saw a head
  };
  const std::string base = "https://studio.test";
  for (const Case& c : std::vector<Case>{
           {base + "/cut", "request or response body error for url (https://studio.test/cut): ", 200},
           {base + "/cut-before-body",
            "request or response body error for url (https://studio.test/cut-before-body): ", 200},
           {base + "/missing-cut", "request or response body error for url (https://studio.test/missing-cut): ", 404},
           {base + "/to-http",
            "error following redirect for url (https://studio.test/to-http): a redirect from https to another scheme "
            "is refused",
            std::nullopt},
           {base + "/to-closed-port",
            "error sending request for url (https://studio.test/to-closed-port): ", std::nullopt},
           {base + "/loop", "error following redirect for url (https://studio.test/loop): ", std::nullopt},
           {base + "/closed", "error sending request for url (https://studio.test/closed): ", std::nullopt},
           {"https://alice:s3cret@studio.test:1/x",
            "error sending request for url (https://alice@studio.test:1/x): ", std::nullopt},
       }) {
    SCOPED_TRACE(c.address);
    RecordingSink sink;
    const Status received = fetch(c.address, sink);
    ASSERT_FALSE(received);
    EXPECT_TRUE(received.error().message.starts_with(c.message_start)) << received.error().message;
    EXPECT_EQ(received.error().message.find("s3cret"), std::string::npos);
    if (c.head) {
      ASSERT_EQ(sink.heads.size(), 1u);
      EXPECT_EQ(sink.heads[0].status, *c.head);
    } else {
      EXPECT_TRUE(sink.heads.empty());
    }
  }
}

TEST_F(HttpClient, SinkErrorsStopTheTransferAndComeBackUnchanged) {
  server_->set_routes({
      {"/big", {{"body", text_of(4 << 20)}}},
      {"/chunked", {{"body", text_of(4 << 20)}, {"chunked", true}, {"chunk_size", 65536}}},
  });
  struct Case {
    RecordingSink::Stop stop;
    std::string path;
    std::string message;
    std::size_t calls;
  };
  for (const Case& c : std::vector<Case>{
           {RecordingSink::Stop::at_head, "/big", "sink refused the head", 1},
           {RecordingSink::Stop::at_first_piece, "/big", "sink refused a piece", 2},
           {RecordingSink::Stop::at_first_piece, "/chunked", "sink refused a piece", 2},
           {RecordingSink::Stop::throw_at_first_piece, "/big",
            "request or response body error for url (https://studio.test/big): sink threw", 2},
       }) {
    SCOPED_TRACE(c.path + " " + c.message);
    RecordingSink sink(c.stop);
    const Status received = fetch("https://studio.test" + c.path, sink);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().message, c.message);
    EXPECT_EQ(sink.calls.size(), c.calls);
  }
}

TEST_F(HttpClient, UserInfoGoesToTheServerNotIntoMessages) {
  server_->set_routes({{"/private", {{"body", "ok"}}}});
  RecordingSink sink;
  ASSERT_TRUE(fetch("https://alice:s3cret@studio.test/private", sink));
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  // Basic credentials of alice:s3cret.
  EXPECT_EQ(requests.back()["headers"].value("authorization", ""), "Basic YWxpY2U6czNjcmV0");
}

}  // namespace
}  // namespace ervo::os::http
