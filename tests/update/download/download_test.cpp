// The artifact download against a loopback HTTPS server with the test CA.
#include "update/download/download.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "os/files.hpp"
#include "os/http/http_client.hpp"
#include "support/loopback_https_suite.hpp"
#include "support/minisign_tool.hpp"
#include "support/test_server.hpp"
#include "update/check/check.hpp"

namespace ervo::update {
namespace {

using ervo::testing::TestNet;
using ervo::testing::TestServer;
using nlohmann::json;
namespace fs = std::filesystem;

// Checks the artifact download in layers: first the pure helpers that word a status, read
// Content-Length and Content-Range and choose a validator, then whole transfers from a test server
// into a file of a scratch folder. Two helpers, one for fresh downloads and one for resumed ones,
// call download_artifact with callbacks that record what they are told, then read the file back. A
// test can so compare three views of one transfer: the bytes on disk, the callbacks' counts and
// the error text. Routes must be set on the server before the request that uses them.
TEST(ReasonPhrase, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(download_status_message(404), "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(download_status_message(500), "`Download request failed with status: 500 Internal Server Error`");
  EXPECT_EQ(download_status_message(304), "`Download request failed with status: 304 Not Modified`");
  EXPECT_EQ(download_status_message(599), "`Download request failed with status: 599 <unknown status code>`");
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(0), "<unknown status code>");
}

// Spaces, tabs and a line end around the number are tolerated, but a sign, a hex prefix, a comma
// or a second number gives nullopt. 18446744073709551615 is the largest value 64 bits hold; one
// more must be refused, not wrapped round to 0, because a wrapped length would slip under a size
// limit.
TEST(ContentLength, PlainDecimalOnly) {
  struct Case {
    std::string value;
    // A length of 0 is a valid answer and differs from nullopt, which stands for a header that
    // cannot be read.
    std::optional<std::uint64_t> length;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {" 1234\r\n", 1234},
      {"\t42 ", 42},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"5 5", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1,2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(os::http::parse_content_length(c.value), c.length) << c.value;
}

// The last position is inclusive and must lie below the total: of 10 bytes, 5-9/10 is the latter
// half, while 5-10/10 points one past the end and is refused. A reversed range, an unknown total
// and a missing bound give nullopt too. Unlike Content-Length above, a trailing space is not
// forgiven, and a total of 2 to the power of 64 is refused rather than wrapped.
TEST(ContentRange, WholeFormsOnly) {
  struct Case {
    std::string value;
    std::optional<ContentRange> range;
  };
  const std::vector<Case> cases = {
      {"bytes 0-9/10", ContentRange{0, 9, 10}},
      {"bytes 5-9/10", ContentRange{5, 9, 10}},
      {"bytes 9-9/10", ContentRange{9, 9, 10}},
      {"bytes 5-9/*", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 5-10/10", std::nullopt},
      {"bytes 6-5/10", std::nullopt},
      {"bytes -5/10", std::nullopt},
      {"bytes 5-/10", std::nullopt},
      {"bytes +5-9/10", std::nullopt},
      {"items 5-9/10", std::nullopt},
      {"bytes 5-9/10 ", std::nullopt},
      {"bytes 0-18446744073709551615/18446744073709551616", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_range(c.value), c.range) << c.value;
}

TEST(Validator, StrongEntityTagElseLastModified) {
  const std::optional<std::string> none;
  const std::optional<std::string> date = "Tue, 05 Jan 2027 00:00:00 GMT";
  // The tag comes back with its quotes, since it is sent again verbatim in If-Range. A strong tag
  // wins over the date even when both are given.
  EXPECT_EQ(validator_of(std::string("\"v1\""), date), "\"v1\"");
  EXPECT_EQ(validator_of(none, date), *date);
  // A weak tag may not be used for a range; nor may the date of a response that also gave only a weak tag.
  EXPECT_EQ(validator_of(std::string("W/\"v1\""), date), "");
  // A tag without quotes is malformed and gives the empty string, the same answer as for no tag
  // and no date: there is nothing to resume under.
  EXPECT_EQ(validator_of(std::string("v1"), none), "");
  EXPECT_EQ(validator_of(none, none), "");
}

// The class hands itself to its base as the template argument, and the base supplies server_, the
// HTTPS server that the tests load with routes.
class ArtifactDownload : public ervo::testing::LoopbackHttpsSuite<ArtifactDownload> {
 protected:
  struct Outcome {
    Result<std::vector<std::uint8_t>> body;  // the artifact file's contents
    // One entry per on_chunk call, with the total of the same call at the same index of `totals`.
    // A total is nullopt when the server announced no length.
    std::vector<std::size_t> chunk_lengths;
    std::vector<std::optional<std::uint64_t>> totals;
    // Counted separately from chunk_lengths because on_bytes and on_chunk are two callbacks that
    // must agree on the number of bytes.
    std::size_t bytes_seen = 0;  // through the bytes callback
    // A counter rather than a flag, so that a second call of on_finished would show.
    int finished = 0;
  };

  // Downloads into a file of a scratch folder and reads the file back.
  static Outcome download(const std::string& path, std::uint64_t maximum = max_artifact_bytes()) {
    // The body starts as a failure, so a path that forgot to set it could not pass for a
    // successful empty download.
    Outcome outcome{fail("not run"), {}, {}, 0, 0};
    os::http::RequestOptions options;
    options.default_accept = "application/octet-stream";
    options.user_agent = updater_user_agent();
    auto url = parse_absolute_url("https://studio.test" + path);
    if (!url) {
      outcome.body = std::unexpected(url.error());
      return outcome;
    }
    // The folder must outlive the transfer and the reading back: the contents are copied into the
    // outcome before this object goes out of scope.
    ervo::testing::ScratchDir scratch;
    auto file = os::NewFile::create(scratch.path() / "artifact");
    if (!file) {
      outcome.body = std::unexpected(file.error());
      return outcome;
    }
    // The callbacks hold a reference to `outcome`, so they may be called only while this function
    // runs. Those left empty are optional, and this helper does without them.
    const ArtifactCallbacks callbacks{
        .on_start = {},
        .on_bytes = [&outcome](std::span<const std::uint8_t> chunk) { outcome.bytes_seen += chunk.size(); },
        .on_chunk =
            [&outcome](std::size_t length, std::optional<std::uint64_t> total) {
              outcome.chunk_lengths.push_back(length);
              outcome.totals.push_back(total);
            },
        .on_finished = [&outcome] { ++outcome.finished; },
        .on_broken_off = {},
        .free_bytes = {},
        .file_path = scratch.path() / "artifact",
    };
    auto written = download_artifact(*url, options, *file, callbacks, maximum);
    if (!written) {
      outcome.body = std::unexpected(written.error());
      return outcome;
    }
    const std::string contents = testing::read_file(scratch.path() / "artifact");
    // The returned count is checked against the file itself, so a count that includes bytes which
    // never reached the disk fails here.
    EXPECT_EQ(*written, contents.size());
    outcome.body = std::vector<std::uint8_t>(contents.begin(), contents.end());
    return outcome;
  }
};

std::string payload(std::size_t size) {
  std::string text(size, '\0');
  // The odd factor 131 makes neighbouring bytes differ, and i / 7 shifts the pattern slowly so
  // that it does not simply repeat after 256 bytes. Positions 0, 1, 2 and 7 give 0, 131, 6 and
  // 150. A block that is lost, doubled or put in the wrong place therefore shows in a comparison.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return text;
}

TEST_F(ArtifactDownload, BodiesWithAndWithoutAnnouncedLength) {
  // 3145745 bytes: enough for several chunks, and with the odd 17 at the end no multiple of a
  // usual buffer size, so the last piece is a short one.
  const std::string big = payload(3 * 1024 * 1024 + 17);
  server_->set_routes({
      {"/plain", {{"body_base64", testing::to_base64(big)}}},
      {"/chunked", {{"body_base64", testing::to_base64(big)}, {"chunked", true}, {"chunk_size", 10000}}},
      {"/empty", {{"body", ""}}},
      {"/moved", {{"redirect", "https://studio.test/plain"}}},
  });
  struct Case {
    std::string path;
    std::size_t size;
    bool length_announced;
  };
  for (const Case& c : std::vector<Case>{{"/plain", big.size(), true},
                                         {"/chunked", big.size(), false},
                                         {"/moved", big.size(), true},
                                         {"/empty", 0, true}}) {
    SCOPED_TRACE(c.path);
    const Outcome outcome = download(c.path);
    ASSERT_TRUE(outcome.body) << outcome.body.error().message;
    // The expected body is a prefix of `big`: the whole of it for the first three routes, and the
    // empty string for the size 0.
    EXPECT_EQ(std::string(outcome.body->begin(), outcome.body->end()), big.substr(0, c.size));
    EXPECT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.bytes_seen, c.size);
    std::size_t sum = 0;
    for (std::size_t length : outcome.chunk_lengths) sum += length;
    EXPECT_EQ(sum, c.size);
    for (const auto& total : outcome.totals) {
      // The redirected route expects the length of the page it leads to, so the total must come
      // from the final answer and not from the redirect.
      EXPECT_EQ(total, c.length_announced ? std::optional<std::uint64_t>(c.size) : std::nullopt);
    }
    if (c.size > 0) {
      // Progress has to be reported while the data arrives. A single call at the end would satisfy
      // the sum above but fail here.
      EXPECT_GT(outcome.chunk_lengths.size(), 1u);
    }
  }
}

TEST_F(ArtifactDownload, LargeBodyIsStoredWhole) {
  ervo::testing::ScratchDir scratch;
  // 41947135 bytes, one short of a multiple of 4096, so the end of the file falls inside a block.
  // The body is served from a file on disk, not from base64 text in the route.
  const std::string big = payload(40 * 1024 * 1024 + 4095);
  testing::write_file(scratch.path() / "large.bin", big);
  server_->set_routes({{"/large", {{"body_file", (scratch.path() / "large.bin").string()}}}});
  const Outcome outcome = download("/large");
  ASSERT_TRUE(outcome.body) << outcome.body.error().message;
  // Has to stop the test on a mismatch: the comparison below takes its length from the downloaded
  // body alone and would run past the end of `big` if that were longer.
  ASSERT_EQ(outcome.body->size(), big.size());
  // The cast is needed where char is signed: the payload's byte 1 is 131 as an unsigned byte but
  // -125 as a signed char, and the two would compare unequal.
  EXPECT_TRUE(std::equal(outcome.body->begin(), outcome.body->end(), big.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  EXPECT_EQ(outcome.bytes_seen, big.size());
  EXPECT_EQ(outcome.totals.front(), std::optional<std::uint64_t>(big.size()));
}

// A download that goes on from `kept` bytes of the artifact: the file holds `prefix` (the kept bytes as they are on
// disk, which may differ), the request asks for the rest under `validator`.
struct Resumed {
  Result<std::string> file;  // the artifact file after the download
  // Stays empty when the download ends before on_start is called, so a test can tell a refusal
  // from a start.
  std::optional<DownloadStart> start;
  // Includes the kept bytes, which are read back from disk, and not just those that came over the
  // network.
  std::size_t bytes_seen = 0;
  bool broken_off = false;
};

Resumed download_resumed(const std::string& path, const std::string& prefix, std::uint64_t length,
                         const std::string& validator) {
  Resumed outcome{fail("not run"), std::nullopt, 0, false};
  ervo::testing::ScratchDir scratch;
  const fs::path file_path = scratch.path() / "artifact";
  // The prefix must be on disk before the file is opened to continue it, and its size is what the
  // request names as kept bytes.
  testing::write_file(file_path, prefix);
  auto file = os::NewFile::open_to_continue(file_path);
  if (!file) {
    outcome.file = std::unexpected(file.error());
    return outcome;
  }
  os::http::RequestOptions options;
  auto url = parse_absolute_url("https://studio.test" + path);
  const ArtifactCallbacks callbacks{
      .on_start =
          [&outcome](const DownloadStart& start) {
            outcome.start = start;
            return Status{};
          },
      .on_bytes = [&outcome](std::span<const std::uint8_t> chunk) { outcome.bytes_seen += chunk.size(); },
      .on_chunk = {},
      .on_finished = {},
      .on_broken_off = [&outcome] { outcome.broken_off = true; },
      .free_bytes = {},
      .file_path = file_path,
  };
  // `length` is the size of the whole artifact, not of the missing part. With 50000 bytes kept of
  // 100000, the record says 50000 and 100000.
  const ResumeFrom resume{.kept_bytes = prefix.size(), .length = length, .validator = validator};
  auto written = download_artifact(*url, options, *file, callbacks, max_artifact_bytes(), resume);
  if (!written) {
    outcome.file = std::unexpected(written.error());
    return outcome;
  }
  outcome.file = testing::read_file(file_path);
  // The count returned for a resumed download is that of the whole file, kept bytes included, so
  // it can be compared with the file size as in a fresh download.
  EXPECT_EQ(*written, outcome.file->size());
  return outcome;
}

// The rest is asked for with Range and If-Range; a 206 of exactly the rest continues the file (the kept bytes are
// read back for the byte callback: the signature covers the whole), a 200 starts it over, and any other partial
// answer -- another range, another length, another or no validator, no Content-Range -- is refused.
TEST_F(ArtifactDownload, ResumesOnlyTheSameArtifact) {
  const std::string artifact = payload(3 * 1024 * 1024 + 5);
  // Of 3145733 bytes, 1572866 are kept and 1572867 are missing, so the correct answer reads "bytes
  // 1572866-3145732/3145733". The unequal halves keep the two counts from being mistaken for each
  // other.
  const std::size_t kept = artifact.size() / 2;
  const std::string rest = artifact.substr(kept);
  const std::string range = "bytes " + std::to_string(kept) + "-" + std::to_string(artifact.size() - 1) + "/" +
                            std::to_string(artifact.size());
  // Builds a fixed 206 answer that is sent whatever the request asks for. An empty `etag` leaves
  // the header out altogether, which is not the same as sending an empty one.
  const auto partial = [&](const std::string& content_range, const std::string& etag, const std::string& body) {
    json headers = {{"Content-Range", content_range}};
    if (!etag.empty()) headers["ETag"] = etag;
    return json{{"status", 206}, {"body_base64", testing::to_base64(body)}, {"headers", headers}};
  };
  // Most of the refused answers are consistent in themselves: "/other-length" claims one byte more
  // and also sends one more, and "/other-start" sends one less. They can be told apart only by
  // comparing them with the kept count, the known length and the validator.
  server_->set_routes({
      {"/ranges", {{"body_base64", testing::to_base64(artifact)}, {"ranges", true}, {"headers", {{"ETag", "\"v1\""}}}}},
      {"/changed",
       {{"body_base64", testing::to_base64(artifact)}, {"ranges", true}, {"headers", {{"ETag", "\"v2\""}}}}},
      {"/ignores", {{"body_base64", testing::to_base64(artifact)}, {"headers", {{"ETag", "\"v1\""}}}}},
      {"/whole206", partial("bytes 0-" + std::to_string(artifact.size() - 1) + "/" + std::to_string(artifact.size()),
                            "\"v1\"", artifact)},
      {"/other-start", partial("bytes " + std::to_string(kept + 1) + "-" + std::to_string(artifact.size() - 1) + "/" +
                                   std::to_string(artifact.size()),
                               "\"v1\"", rest.substr(1))},
      {"/other-length", partial("bytes " + std::to_string(kept) + "-" + std::to_string(artifact.size()) + "/" +
                                    std::to_string(artifact.size() + 1),
                                "\"v1\"", rest + "x")},
      {"/other-validator", partial(range, "\"v2\"", rest)},
      {"/no-validator", partial(range, "", rest)},
      {"/no-range", {{"status", 206}, {"body_base64", testing::to_base64(rest)}, {"headers", {{"ETag", "\"v1\""}}}}},
      {"/range-longer", partial(range, "\"v1\"", rest + "tail")},
  });
  struct Case {
    std::string path;
    bool continued;  // else started over
    bool refused;
  };
  // "/changed" holds another tag than the request's If-Range, and "/ignores" does not support
  // ranges, so both lead to a fresh start. "/whole206" is a partial answer in form that covers the
  // artifact from byte 0, and is treated as a fresh start too.
  const std::vector<Case> cases = {
      {"/ranges", true, false},          {"/changed", false, false},     {"/ignores", false, false},
      {"/whole206", false, false},       {"/other-start", false, true},  {"/other-length", false, true},
      {"/other-validator", false, true}, {"/no-validator", false, true}, {"/no-range", false, true},
      {"/range-longer", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The server's list grows over the loop, so the count is taken before each download. It also
    // proves that a refused answer is not followed by a second request.
    const std::size_t before = server_->requests().size();
    const Resumed outcome = download_resumed(c.path, artifact.substr(0, kept), artifact.size(), "\"v1\"");
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1) << "one request";
    EXPECT_EQ(requests.back()["headers"]["range"], "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests.back()["headers"]["if-range"], "\"v1\"");
    if (c.refused) {
      ASSERT_FALSE(outcome.file);
      // This route's Content-Range is correct and its body is four bytes too long, so the failure
      // carries another message; for it the refusal alone is checked.
      if (c.path != "/range-longer") {
        EXPECT_NE(outcome.file.error().message.find("the server's partial answer does not continue the download"),
                  std::string::npos)
            << outcome.file.error().message;
      }
      continue;
    }
    ASSERT_TRUE(outcome.file) << outcome.file.error().message;
    EXPECT_TRUE(*outcome.file == artifact);
    // Holds for both ways of going on. If the kept bytes were passed on before the answer was
    // known, a fresh start would count 1572866 bytes too many.
    EXPECT_EQ(outcome.bytes_seen, artifact.size());
    ASSERT_TRUE(outcome.start);
    EXPECT_EQ(outcome.start->continued, c.continued);
    // Even for a 206, whose own body is just the rest, the start reports the length of the whole
    // artifact.
    EXPECT_EQ(outcome.start->length, std::optional<std::uint64_t>(artifact.size()));
  }
}

// The kept bytes go to the byte callback as they are on disk: a prefix changed between runs reaches the signature
// check, which then fails over the whole.
TEST_F(ArtifactDownload, KeptBytesAreReadBackAsTheyAre) {
  const std::string artifact = payload(100000);
  server_->set_routes(
      {{"/ranges",
        {{"body_base64", testing::to_base64(artifact)}, {"ranges", true}, {"headers", {{"ETag", "\"v1\""}}}}}});
  std::string tampered = artifact.substr(0, 40000);
  // Flips the lowest bit of one byte, 58 to 59, and leaves the length alone, so the request is the
  // same as for an intact prefix.
  tampered[100] = static_cast<char>(tampered[100] ^ 1);
  const Resumed outcome = download_resumed("/ranges", tampered, artifact.size(), "\"v1\"");
  ASSERT_TRUE(outcome.file) << outcome.file.error().message;
  EXPECT_EQ(*outcome.file, tampered + artifact.substr(40000));
  EXPECT_EQ(outcome.bytes_seen, artifact.size());
}

// A transfer that breaks off after the body began says so, for the caller to keep what was written.
TEST_F(ArtifactDownload, BrokenTransferIsReported) {
  const std::string artifact = payload(100000);
  server_->set_routes({{"/cut",
                        {{"body_base64", testing::to_base64(artifact)},
                         {"ranges", true},
                         {"truncate", 1000},
                         {"headers", {{"ETag", "\"v1\""}}}}}});
  // 50000 bytes are still missing, but the body is cut after 1000, well after the head has been
  // accepted.
  const Resumed outcome = download_resumed("/cut", artifact.substr(0, 50000), artifact.size(), "\"v1\"");
  ASSERT_FALSE(outcome.file);
  EXPECT_TRUE(outcome.broken_off);
}

TEST_F(ArtifactDownload, SendsTheOctetStreamAccept) {
  server_->set_routes({{"/a", {{"body", "x"}}}});
  ASSERT_TRUE(download("/a").body);
  // The list is kept in a local of its own because `last` below refers into it.
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  const json& last = requests.back();
  EXPECT_EQ(last["path"], "/a");
  EXPECT_EQ(last["headers"]["accept"], "application/octet-stream");
#include "config/build_settings.hpp"
  EXPECT_EQ(last["headers"]["user-agent"], "ervo-updater/" + ervo::config::build_settings().version);
#include "support/minisign_tool.hpp"
#include "update/check/check.hpp"
}

// Covers the size limit, refused statuses and broken transfers. The maximum itself is allowed:
// 1000000 bytes pass and 1000001 do not. "/announced-huge" is caught by its header, although just
// 4 bytes follow, whereas "/chunked-over" announces nothing and crosses the limit in its sixteenth
// chunk, since fifteen chunks of 65536 make 983040.
TEST_F(ArtifactDownload, FailuresAndTheirMessages) {
  // A large announced length whose body stops early.
  ervo::testing::ScratchDir scratch;
  testing::write_file(scratch.path() / "large.bin", payload(20 * 1024 * 1024));
  server_->set_routes({
      {"/cut-large", {{"body_file", (scratch.path() / "large.bin").string()}, {"truncate", 1024 * 1024}}},
      {"/missing", {{"status", 404}, {"body", "not here"}}},
      {"/missing-empty", {{"status", 404}, {"body", ""}}},
      {"/broken", {{"status", 500}, {"body", "oops"}}},
      {"/odd", {{"status", 599}, {"body", "?"}}},
      {"/moved-to-missing", {{"redirect", "https://studio.test/missing"}}},
      {"/cut", {{"body_base64", testing::to_base64(payload(100000))}, {"truncate", 5000}}},
      {"/closed", {{"close", true}}},
      {"/missing-cut", {{"status", 404}, {"body_base64", testing::to_base64(payload(100000))}, {"truncate", 10}}},
      {"/missing-endless", {{"status", 404}, {"body_base64", testing::to_base64(payload(1 << 20))}, {"chunked", true}}},
      {"/announced-huge", {{"body", "tiny"}, {"headers", {{"Content-Length", "1000001"}}}, {"truncate", 4}}},
      {"/chunked-over",
       {{"body_base64", testing::to_base64(payload(1000001))}, {"chunked", true}, {"chunk_size", 65536}}},
      {"/at-maximum", {{"body_base64", testing::to_base64(payload(1000000))}}},
  });
  struct Case {
    std::string path;
    std::string message_start;
  };
  // The build-time maximum, made small: a larger Content-Length is refused at the head, a longer body on arrival.
  constexpr std::uint64_t kMaximum = 1000000;
  for (const Case& c : std::vector<Case>{
           {"/announced-huge",
            "request or response body error for url (https://studio.test/announced-huge): the artifact is larger "
            "than the maximum of 1000000 bytes"},
           {"/chunked-over",
            "request or response body error for url (https://studio.test/chunked-over): the artifact is larger than "
            "the maximum of 1000000 bytes"},
       }) {
    SCOPED_TRACE(c.path);
    const Outcome outcome = download(c.path, kMaximum);
    ASSERT_FALSE(outcome.body);
    // For these two routes the whole message is compared, not merely its start.
    EXPECT_EQ(outcome.body.error().message, c.message_start);
  }
  ASSERT_TRUE(download("/at-maximum", kMaximum).body);

  const std::vector<Case> cases = {
      {"/missing", "`Download request failed with status: 404 Not Found`"},
      {"/missing-empty", "`Download request failed with status: 404 Not Found`"},
      {"/moved-to-missing", "`Download request failed with status: 404 Not Found`"},
      {"/broken", "`Download request failed with status: 500 Internal Server Error`"},
      {"/odd", "`Download request failed with status: 599 <unknown status code>`"},
      {"/cut", "request or response body error for url (https://studio.test/cut)"},
      {"/cut-large", "request or response body error for url (https://studio.test/cut-large)"},
      {"/closed", "error sending request for url (https://studio.test/closed)"},
      // A refused status is reported as such, whatever its body does afterwards.
      {"/missing-cut", "`Download request failed with status: 404 Not Found`"},
      {"/missing-endless", "`Download request failed with status: 404 Not Found`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome outcome = download(c.path);
    ASSERT_FALSE(outcome.body);
    // Status messages are fixed text and are compared whole. Transport errors carry details of the
    // connection after the URL, so for them the start is enough.
    if (c.message_start.starts_with("`")) {
      EXPECT_EQ(outcome.body.error().message, c.message_start);
    } else {
      EXPECT_TRUE(outcome.body.error().message.starts_with(c.message_start)) << outcome.body.error().message;
    }
    // A failed download must not report its end as finished, not even when a large part of the
    // body had arrived.
    EXPECT_EQ(outcome.finished, 0);
  }
}

}  // namespace
}  // namespace ervo::update
