// The update check against real HTTPS servers on loopback addresses. Runs under with-test-net: the test CA is
// trusted through the system bundle and the test names resolve to this run's loopback address.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "support/printable.hpp"
#include "support/test_server.hpp"
#include "update/check/check.hpp"
#include "update/run_from_host.hpp"
#include "update/updater.hpp"
namespace ervo::update {
namespace {

using nlohmann::json;
using testing::Certificate;
using testing::TestNet;
using testing::TestProxy;
using testing::TestServer;

// Runs the update check end to end against Python servers started as child processes, then judges
// it by its result, its error text and the servers' request logs. A test builds a route table,
// starts a server through the fixture, points an Updater at the server's address and reads the log
// afterwards. Table-driven groups cover single answers, endpoint order, certificates and proxy
// variables; the last test enters through run_update_from_host instead. Proxy settings live in the
// process environment, which the tests share, so the fixture clears them before and after each
// test.
constexpr char kManifestPath[] = "/downloads/studio/latest.json";
// The third member takes part in choosing the manifest's platform keys. The expected messages
// below list `linux-x86_64` alone for kLinux, but `windows-x86_64-nsis` and then `windows-x86_64`
// for kWindowsNsis.
const Identification kLinux{"linux", "x86_64", "unknown"};
const Identification kWindowsNsis{"windows", "x86_64", "nsis"};

// A manifest with one address and signature at the top level and no `platforms` object, so the
// same text is expected to serve Linux and Windows alike. The date carries a time because a date
// alone is an error, as the bad_pub_date row shows.
json flat_manifest(const std::string& version) {
  return json{{"version", version},
              {"notes", "Bug fixes"},
              {"pub_date", "2024-05-01T12:30:00Z"},
              {"url", "https://studio.test/downloads/studio/ERVO-Studio.zip"},
              {"signature", "c2lnbmF0dXJl"}};
}

// The name goes into both the address and the signature, so a test can tell which entry was
// chosen: entry("nsis.zip") gives an address ending in /downloads/nsis.zip and the signature
// sig-nsis.zip.
json entry(const std::string& name) {
  return json{{"url", "https://studio.test/downloads/" + name}, {"signature", "sig-" + name}};
}

json route(int status) { return json{{"status", status}, {"body", ""}}; }
json route_json(const json& body) { return json{{"json", body}}; }
// Sends the text exactly as given, for bodies that a json value cannot hold, such as an object
// with the same key twice or an HTML page. The answer still declares itself as JSON, so the
// content type does not give the bad body away.
json route_text(const std::string& body) {
  return json{{"body", body}, {"headers", {{"Content-Type", "application/json"}}}};
}

// Environment names are case-sensitive here, so both spellings are listed. A variable that a test
// sets but that is not in this list would stay set for the tests that follow in the same process.
const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                       "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

class CheckOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = TestNet::from_environment();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // net_. TearDown still runs after it.
    ASSERT_TRUE(net) << "run this test through tests/support/with-test-net";
    net_ = *net;
    // The machine's own proxy settings must not reach the loopback servers.
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

  TestServer serve(json routes, Certificate certificate = Certificate::trusted) {
    auto server = TestServer::start(net_, {.certificate = certificate, .routes = std::move(routes)});
    // Without its server a test cannot go on; the test binary stops with the reason.
    if (!server) {
      // The ASSERT macros return without a value and so cannot be used in a function that returns
      // a server. The failure is recorded first, so that its reason is printed before the abort.
      ADD_FAILURE() << server.error();
      std::abort();
    }
    return std::move(*server);
  }

  // A server for https://studio.test/ (this run's loopback address, port 443).
  TestServer serve_studio(json routes) {
    auto server = TestServer::start(net_, {.bind = net_.addr, .port = 443, .routes = std::move(routes)});
    if (!server) {
      ADD_FAILURE() << server.error();
      std::abort();
    }
    return std::move(*server);
  }

  // Builds an updater at version 0.1.1 unless told otherwise, which is why the manifests below use
  // 0.1.0 as older and 0.2.0 as newer. `current` must be a valid semantic version, since the
  // parsed value is dereferenced straight away. The key can be any text because these tests expect
  // offers even with signatures such as sig-nsis.zip.
  static Updater updater_for(std::vector<std::string> endpoints, Identification identification = kLinux,
                             const char* current = "0.1.1") {
    Updater updater;
    updater.settings.endpoints = std::move(endpoints);
    updater.settings.pubkey = "unused";
    updater.current_version = *semver::parse(current);
    updater.identification = std::move(identification);
    updater.package_name = "ERVO Studio";
    return updater;
  }

  TestNet net_;
};

// One endpoint, one answer: what the check makes of it.
struct AnswerCase {
  // Becomes the last part of the test's name through the lambda at the instantiation, so it must
  // be unique within the table and hold only letters, digits and underscores, as GoogleTest
  // requires.
  const char* name;
  json route;
  Identification identification;
  const char* offered_version;  // nullptr: no update
  std::string error;            // empty: no error; ends with "...": a prefix
  // Left empty when a row does not care about the address; the test then skips that comparison.
  // The default lets such rows leave the member out.
  std::string offered_url = {};
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter.
// Without it the struct would be printed as raw bytes, including pointer values that can change
// from run to run.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// Deriving from TestWithParam as well would bring in a second Test base.
class CheckAnswers : public CheckOverHttps, public ::testing::WithParamInterface<AnswerCase> {};

// The result has two layers: the outer one holds an error or a finished check, and the inner one
// is empty when the finished check has nothing to offer. So `result` asks whether the check worked
// and `*result` whether there is an update.
TEST_P(CheckAnswers, OneEndpoint) {
  const AnswerCase& c = GetParam();
  TestServer server = serve({{kManifestPath, c.route}});
  auto result = check_for_update(updater_for({server.url(kManifestPath)}, c.identification));

  if (!c.error.empty()) {
    ASSERT_FALSE(result) << "expected an error";
    std::string expected = c.error;
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(result.error().message.substr(0, expected.size()), expected) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, expected);
    }
  } else {
    ASSERT_TRUE(result) << result.error().message;
    if (!c.offered_version) {
      EXPECT_FALSE(*result) << "offered " << (*result)->version;
    } else {
      ASSERT_TRUE(*result) << "no update offered";
      EXPECT_EQ((*result)->version, c.offered_version);
      if (!c.offered_url.empty()) {
        EXPECT_EQ((*result)->url, c.offered_url);
      }
    }
  }
  // Holds for failing rows too: a 500, a 404 or a body cut short must not make the check ask the
  // same endpoint again.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Some rows fix the order of the rules. older_without_platform_entry has no Windows key and still
// expects no error, so the version is compared before the platform is looked up. 0.1.1+build.7 is
// offered over 0.1.1 while 0.1.1-beta.1 is not, so build metadata counts as newer and a
// pre-release as older. platform_both_keys expects the key with the bundle type to win over the
// plain one.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckAnswers,
    ::testing::Values(
        AnswerCase{"no_content", route(204), kLinux, nullptr, ""},
        AnswerCase{"not_found", route(404), kLinux, nullptr, "Could not fetch a valid release JSON from the remote"},
        AnswerCase{"server_error", route(500), kLinux, nullptr, "Could not fetch a valid release JSON from the remote"},
        AnswerCase{"flat_with_v", route_json(flat_manifest("v0.2.0")), kLinux, "0.2.0", "",
                   "https://studio.test/downloads/studio/ERVO-Studio.zip"},
        AnswerCase{"flat_for_windows", route_json(flat_manifest("0.2.0")), kWindowsNsis, "0.2.0", ""},
        AnswerCase{"same_version", route_json(flat_manifest("0.1.1")), kLinux, nullptr, ""},
        AnswerCase{"older_version", route_json(flat_manifest("0.1.0")), kLinux, nullptr, ""},
        AnswerCase{"pre_release_of_current", route_json(flat_manifest("0.1.1-beta.1")), kLinux, nullptr, ""},
        AnswerCase{"build_metadata_only", route_json(flat_manifest("0.1.1+build.7")), kLinux, "0.1.1+build.7", ""},
        AnswerCase{"older_without_platform_entry",
                   route_json({{"version", "0.1.0"}, {"platforms", {{"other-key", entry("o")}}}}), kWindowsNsis,
                   nullptr, ""},
        AnswerCase{"platform_both_keys",
                   route_json({{"version", "0.2.0"},
                               {"platforms",
                                {{"windows-x86_64", entry("plain.zip")}, {"windows-x86_64-nsis", entry("nsis.zip")}}}}),
                   kWindowsNsis, "0.2.0", "", "https://studio.test/downloads/nsis.zip"},
        AnswerCase{"platform_second_key",
                   route_json({{"version", "0.2.0"},
                               {"platforms", {{"windows-x86_64", entry("plain.zip")}, {"linux-x86_64", entry("l")}}}}),
                   kWindowsNsis, "0.2.0", "", "https://studio.test/downloads/plain.zip"},
        AnswerCase{"platform_no_key",
                   route_json({{"version", "0.2.0"}, {"platforms", {{"windows-aarch64", entry("arm.zip")}}}}),
                   kWindowsNsis, nullptr,
                   "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
                   "response `platforms` object"},
        AnswerCase{"platform_key_case_sensitive",
                   route_json({{"version", "0.2.0"}, {"platforms", {{"Linux-x86_64", entry("l")}}}}), kLinux, nullptr,
                   "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
        AnswerCase{
            "bad_pub_date",
            route_json(
                {{"version", "0.2.0"}, {"pub_date", "2024-05-01"}, {"url", "https://a.test/"}, {"signature", "s"}}),
            kLinux, nullptr, "invalid value for `pub_date`: the time is missing"},
        AnswerCase{"duplicate_version",
                   route_text(R"({"version":"0.2.0","url":"https://a.test/","signature":"s","version":"0.3.0"})"),
                   kLinux, nullptr, "duplicate field `version`"},
        AnswerCase{"flat_without_signature", route_json({{"version", "0.2.0"}, {"url", "https://a.test/"}}), kLinux,
                   nullptr, "the `signature` field was not set on the updater response"},
        AnswerCase{"not_json", route_text("<html>maintenance</html>"), kLinux, nullptr,
                   "error decoding response body for url (https://127.0.0.1:..."},
        AnswerCase{"truncated_body", json{{"json", flat_manifest("0.2.0")}, {"truncate", 10}}, kLinux, nullptr,
                   "request or response body error for url (https://127.0.0.1:..."}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(CheckOverHttps, SendsAcceptAndUserAgent) {
  TestServer server = serve({{kManifestPath, route(204)}});
  // A 204 is a successful check without an offer, so only the outer layer of the result is tested
  // here.
  ASSERT_TRUE(check_for_update(updater_for({server.url(kManifestPath)})));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], kManifestPath);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  // The version in this header is that of the build, not the current_version of 0.1.1 that the
  // updater was given.
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "ervo-updater/" + config::build_settings().version);
}

// The manifest's rollout decides after the version rule, with the installation's number asked for only when the
// release is rolled out to part of the installations; the request is the same whatever the number.
TEST_F(CheckOverHttps, RolloutOffersTheReleaseToNumbersBelowThePercent) {
  struct Case {
    const char* name;
    // A null is not sent as a null: the loop leaves the whole `rollout` member out of the
    // manifest.
    json rollout;  // null: no member
    int number;
    bool offered;
    bool asked;
  };
  // The release is offered when the number is below the percent: with 10 percent, 9 is offered and
  // 10 is not. At 0 and 100 percent the answer is the same for each number, so those rows expect
  // that the number is not asked for.
  const Case cases[] = {
      {"absent", nullptr, 99, true, false},          {"full", {{"percent", 100}}, 99, true, false},
      {"halted", {{"percent", 0}}, 0, false, false}, {"below", {{"percent", 10}}, 9, true, true},
      {"at", {{"percent", 10}}, 10, false, true},    {"above", {{"percent", 10}}, 57, false, true},
  };
  std::optional<json> first_request;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = flat_manifest("0.2.0");
    if (!c.rollout.is_null()) manifest["rollout"] = c.rollout;
    // Each case has a server of its own, which ends with the loop body, so the log read below
    // holds this case's request alone.
    TestServer server = serve({{kManifestPath, route_json(manifest)}});
    Updater updater = updater_for({server.url(kManifestPath)});
    int asked = 0;
    // Counts its calls through a reference to `asked`. The counter, the case and the updater all
    // live within this turn of the loop, so the references stay valid while the check runs.
    updater.rollout_number = [&asked, &c]() -> Result<int> {
      ++asked;
      return c.number;
    };
    auto result = check_for_update(updater);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->has_value(), c.offered);
    EXPECT_EQ(asked > 0, c.asked);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The address differs by the port of each case's server only; path, method and headers are the same.
    requests[0]["headers"].erase("host");
    // The first case supplies the reference and is compared with itself; the other five must match
    // it. A request that revealed the rollout number or the rollout decision would differ here.
    if (!first_request) first_request = requests[0];
    EXPECT_EQ(requests[0], *first_request);
  }
}

// At 50 percent the decision needs the number, so a failure to get it must end the check with that
// error, word for word, and not turn into an offer or a silent "no update".
TEST_F(CheckOverHttps, ARolloutNumberThatCannotBeKeptOffersNothing) {
  json manifest = flat_manifest("0.2.0");
  manifest["rollout"] = {{"percent", 50}};
  TestServer server = serve({{kManifestPath, route_json(manifest)}});
  Updater updater = updater_for({server.url(kManifestPath)});
  updater.rollout_number = [] { return Result<int>(fail("cannot keep this installation's rollout number: no")); };
  auto result = check_for_update(updater);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cannot keep this installation's rollout number: no");

  // An older release with a rollout asks for no number.
  manifest["version"] = "0.1.0";
  // The new server is started before the assignment stops the old one and removes its folder. It
  // has another port, so the endpoint list has to be set again on the next line.
  server = serve({{kManifestPath, route_json(manifest)}});
  updater.settings.endpoints = {server.url(kManifestPath)};
  // The callback that fails is still in place, so a check that succeeds shows that it was not
  // called: 0.1.0 is already ruled out by its version.
  auto older = check_for_update(updater);
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_FALSE(*older);
}

// The patches offered are those of the entry the check chose, and a flat manifest offers none.
TEST_F(CheckOverHttps, OffersTheDeltasOfTheChosenEntry) {
  // Uses `from` as the patch's signature as well, and the entry's name in its address, so each
  // compared member tells which entry a patch came from. json::array is spelled out because
  // nlohmann's brace lists can become either objects or arrays.
  const auto with_deltas = [](const std::string& name, const std::string& from) {
    json e = entry(name);
    e["deltas"] =
        json::array({{{"from", from}, {"url", "https://studio.test/" + name + ".patch"}, {"signature", from}}});
    return e;
  };
  TestServer server = serve({{kManifestPath, route_json({{"version", "0.2.0"},
                                                         {"platforms",
                                                          {{"windows-x86_64", with_deltas("plain", "0.1.0")},
                                                           {"windows-x86_64-nsis", with_deltas("nsis", "0.1.1")}}}})}});
  // Both entries match Windows on x86_64, but the nsis key is looked up first. Its patch starts
  // from 0.1.1 and the other from 0.1.0, so patches taken from the wrong entry, or merged from
  // both, fail the checks below.
  auto offered = check_for_update(updater_for({server.url(kManifestPath)}, kWindowsNsis));
  ASSERT_TRUE(offered) << offered.error().message;
  ASSERT_TRUE(*offered);
  ASSERT_EQ((*offered)->deltas.size(), 1u);
  EXPECT_EQ((*offered)->deltas[0].from.to_string(), "0.1.1");
  EXPECT_EQ((*offered)->deltas[0].url, "https://studio.test/nsis.patch");
  EXPECT_EQ((*offered)->deltas[0].signature, "0.1.1");

  TestServer flat = serve({{kManifestPath, route_json(flat_manifest("0.2.0"))}});
  auto flat_offer = check_for_update(updater_for({flat.url(kManifestPath)}));
  ASSERT_TRUE(flat_offer && *flat_offer);
  EXPECT_TRUE((*flat_offer)->deltas.empty());
}

TEST_F(CheckOverHttps, ExtraAcceptHeaderReplacesTheDefault) {
  TestServer server = serve({{kManifestPath, route(204)}});
  Updater updater = updater_for({server.url(kManifestPath)});
  // The name is given in lower case to show that it replaces the default Accept header whatever
  // its case. X-Channel is looked up as x-channel below because the server logs header names in
  // lower case.
  updater.options.extra_headers = {{"accept", "application/vnd.studio+json"}, {"X-Channel", "beta"}};
  ASSERT_TRUE(check_for_update(updater));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/vnd.studio+json");
  EXPECT_EQ(requests[0]["headers"]["x-channel"], "beta");
}

TEST_F(CheckOverHttps, ExpandsTheMarkersInTheRequestedAddress) {
  TestServer server = serve({{"*", route(204)}});
  // The last marker has its braces percent-encoded and must be recognised all the same. The value
  // put in is encoded for a path, so the plus sign of 0.1.1+b.1 arrives as %2B.
  ASSERT_TRUE(check_for_update(
      updater_for({server.url("/u/{{target}}/{{arch}}/%7B%7Bcurrent_version%7D%7D")}, kWindowsNsis, "0.1.1+b.1")));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/u/windows/x86_64/0.1.1%2Bb.1");
}

// Several endpoints: which are asked and how the check ends.
struct EndpointsCase {
  const char* name;
  std::vector<json> routes;     // one server route per endpoint, in order
  // Compared as a list of paths, so the order counts as well as the number: 2 means exactly /e0
  // and then /e1, and 1 means that /e1 was left alone.
  std::size_t endpoints_asked;  // how many of the servers received a request
  const char* offered_version;  // nullptr: no update
  std::string error;            // empty: none; "...": prefix
};

void PrintTo(const EndpointsCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

class CheckEndpoints : public CheckOverHttps, public ::testing::WithParamInterface<EndpointsCase> {};

// One server plays all the endpoints, each with a path of its own: the first route answers at /e0,
// the second at /e1. Its single log then shows which endpoints were asked and in what order.
TEST_P(CheckEndpoints, TriesThemInOrder) {
  const EndpointsCase& c = GetParam();
  json routes = json::object();
  std::vector<std::string> endpoints;
  for (std::size_t i = 0; i < c.routes.size(); ++i) routes["/e" + std::to_string(i)] = c.routes[i];
  TestServer server = serve(routes);
  // A second loop is needed because the addresses contain the port, which is known only once the
  // server has started.
  for (std::size_t i = 0; i < c.routes.size(); ++i) endpoints.push_back(server.url("/e" + std::to_string(i)));

  auto result = check_for_update(updater_for(endpoints));
  if (c.error.empty()) {
    ASSERT_TRUE(result) << result.error().message;
    if (c.offered_version) {
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->version, c.offered_version);
    } else {
      EXPECT_FALSE(*result);
    }
  } else {
    ASSERT_FALSE(result);
    std::string expected = c.error;
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(result.error().message.substr(0, expected.size()), expected) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, expected);
    }
  }
  std::vector<std::string> asked;
  for (const auto& request : server.requests()) asked.push_back(request["path"]);
  std::vector<std::string> expected_asked;
  for (std::size_t i = 0; i < c.endpoints_asked; ++i) expected_asked.push_back("/e" + std::to_string(i));
  EXPECT_EQ(asked, expected_asked);
}

// The rows show what ends the check and what moves it on. A 404, a 500 or JSON that is not a valid
// manifest leads to the next endpoint; a 204, a body that is not JSON or a valid manifest ends it,
// even when that manifest offers nothing. A manifest error outlives a later 404, is replaced by a
// later manifest error, and is dropped when a later endpoint gives a good manifest.
INSTANTIATE_TEST_SUITE_P(
    Order, CheckEndpoints,
    ::testing::Values(
        EndpointsCase{"error_then_manifest", {route(500), route_json(flat_manifest("0.2.0"))}, 2, "0.2.0", ""},
        EndpointsCase{"not_found_twice",
                      {route(404), route(404)},
                      2,
                      nullptr,
                      "Could not fetch a valid release JSON from the remote"},
        EndpointsCase{"no_content_stops", {route(204), route_json(flat_manifest("0.2.0"))}, 1, nullptr, ""},
        EndpointsCase{"not_json_stops",
                      {route_text("oops"), route_json(flat_manifest("0.2.0"))},
                      1,
                      nullptr,
                      "error decoding response body for url (https://127.0.0.1:..."},
        EndpointsCase{"bad_manifest_then_good",
                      {route_json({{"version", "x"}}), route_json(flat_manifest("0.3.0"))},
                      2,
                      "0.3.0",
                      ""},
        EndpointsCase{"bad_manifest_remembered",
                      {route_json({{"version", "0.2.0"}}), route(404)},
                      2,
                      nullptr,
                      "the `url` field was not set on the updater response"},
        EndpointsCase{
            "later_manifest_error_replaces",
            {route_json({{"version", "0.2.0"}}), route_json({{"version", "0.2.0"}, {"url", "https://a.test/"}})},
            2,
            nullptr,
            "the `signature` field was not set on the updater response"},
        EndpointsCase{"manifest_found_stops", {route_json(flat_manifest("0.1.0")), route(500)}, 1, nullptr, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A port on 127.0.0.1 that refuses connections: bound, never listening, for as long as the object lives.
class RefusingPort {
 public:
  // The address is zeroed, so the port asked for is 0 and the system picks a free one; getsockname
  // then reads back which. As listen is never called, connections are refused, and as the socket
  // stays bound, the port is not handed to another server meanwhile.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The port comes back in network byte order and has to be converted before it is written into
    // an address.
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(CheckOverHttps, ConnectionRefusedGivesTheClientsMessage) {
  RefusingPort refusing;
  auto result = check_for_update(updater_for({refusing.url(kManifestPath)}));
  ASSERT_FALSE(result);
  // Only the part up to the colon is fixed; what follows is the cause of the failed connection,
  // whose wording is not tested.
  const std::string prefix = "error sending request for url (" + refusing.url(kManifestPath) + "): ";
  EXPECT_EQ(result.error().message.substr(0, prefix.size()), prefix) << result.error().message;
}

TEST_F(CheckOverHttps, RequestErrorIsRememberedAcrossNotFound) {
  RefusingPort refusing;
  TestServer server = serve({{kManifestPath, route(404)}});
  // The refusing endpoint comes first and the 404 second. The check must still report the
  // connection error, which says more than the general message for a 404, just as a manifest error
  // is kept in the table above.
  auto result = check_for_update(updater_for({refusing.url(kManifestPath), server.url(kManifestPath)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("error sending request for url (" + refusing.url(kManifestPath) + ")", 0), 0u)
      << result.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CheckOverHttps, ManifestAfterARequestErrorForgetsIt) {
  RefusingPort refusing;
  TestServer server = serve({{kManifestPath, route_json(flat_manifest("0.2.0"))}});
  // An earlier connection error must not spoil a later success: the result is the offer alone,
  // without an error.
  auto result = check_for_update(updater_for({refusing.url(kManifestPath), server.url(kManifestPath)}));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "0.2.0");
}

TEST_F(CheckOverHttps, UnparsableExpandedEndpointEndsTheCheck) {
  auto result = check_for_update(updater_for({"https://[{{target}}/x"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid IPv6 address");
}

// Certificates the client must refuse, and the settings that relax exactly that check.
struct TlsCase {
  const char* name;
  Certificate certificate;
  bool accept_invalid_certs;
  bool accept_invalid_hostnames;
  bool refused;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

class CheckTls : public CheckOverHttps, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(CheckTls, VerifiesTheServer) {
  const TlsCase& c = GetParam();
  // The route answers 204, so an accepted certificate shows as a check that succeeds without an
  // offer, and a refused one as an error.
  TestServer server = serve({{kManifestPath, route(204)}}, c.certificate);
  Updater updater = updater_for({server.url(kManifestPath)});
  updater.settings.dangerous_accept_invalid_certs = c.accept_invalid_certs;
  updater.settings.dangerous_accept_invalid_hostnames = c.accept_invalid_hostnames;
  auto result = check_for_update(updater);
  if (c.refused) {
    ASSERT_FALSE(result) << "the certificate was accepted";
    const std::string prefix = "error sending request for url (" + server.url(kManifestPath) + "): ";
    EXPECT_EQ(result.error().message.substr(0, prefix.size()), prefix) << result.error().message;
    // The handshake comes before the HTTP request, so a refused certificate must leave the
    // server's log empty.
    EXPECT_TRUE(server.requests().empty());
  } else {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(*result);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The two settings are kept apart: turning off the host name check does not excuse an unknown CA,
// but it is enough for a certificate that the test CA signed for another name.
INSTANTIATE_TEST_SUITE_P(
    Certificates, CheckTls,
    ::testing::Values(TlsCase{"trusted", Certificate::trusted, false, false, false},
                      TlsCase{"untrusted", Certificate::untrusted, false, false, true},
                      TlsCase{"untrusted_with_host_check_off", Certificate::untrusted, false, true, true},
                      TlsCase{"untrusted_with_cert_check_off", Certificate::untrusted, true, false, false},
                      TlsCase{"wrong_host", Certificate::wrong_host, false, false, true},
                      TlsCase{"wrong_host_with_host_check_off", Certificate::wrong_host, false, true, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(CheckOverHttps, FollowsRedirectsBetweenHttpsAddresses) {
  TestServer target = serve({{"/real.json", route_json(flat_manifest("0.2.0"))}});
  TestServer origin = serve({{kManifestPath, {{"redirect", target.url("/real.json")}, {"status", 301}}}});
  auto result = check_for_update(updater_for({origin.url(kManifestPath)}));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "0.2.0");
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST_F(CheckOverHttps, RefusesARedirectFromHttpsToHttp) {
  TestServer plain = serve({{"/real.json", route_json(flat_manifest("0.2.0"))}}, Certificate::none);
  TestServer origin = serve({{kManifestPath, {{"redirect", plain.url("/real.json")}}}});
  auto result = check_for_update(updater_for({origin.url(kManifestPath)}));
  ASSERT_FALSE(result) << "the redirect to http was followed";
  // The error names the address first asked for, not the http address the redirect pointed to.
  const std::string prefix = "error following redirect for url (" + origin.url(kManifestPath) + ")";
  EXPECT_EQ(result.error().message.substr(0, prefix.size()), prefix) << result.error().message;
  // The result alone would not show whether the manifest had been fetched over http and then
  // thrown away; the empty log does.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(CheckOverHttps, PlainHttpEndpointWorksWhenAllowed) {
  TestServer plain = serve({{kManifestPath, route_json(flat_manifest("0.2.0"))}}, Certificate::none);
  Updater updater = updater_for({plain.url(kManifestPath)});
  // A server without a certificate gives an http address from url(), and this setting is what
  // allows such an endpoint.
  updater.settings.dangerous_insecure_transport_protocol = true;
  auto result = check_for_update(updater);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
}

TEST_F(CheckOverHttps, TestNamesReachThisRunsAddress) {
  TestServer studio = serve_studio({{kManifestPath, route_json(flat_manifest("0.2.0"))}});
  // The address is written out in full so that the name has to be resolved. The Host header
  // checked below carries no port, because 443 is the default for https.
  auto result = check_for_update(updater_for({"https://studio.test/downloads/studio/latest.json"}));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  auto requests = studio.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["host"], "studio.test");
}

// Proxy variables: which requests go through the loopback proxy.
struct ProxyCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> variables;  // "PROXY" is replaced by the proxy's address
  bool plain_http;                                             // endpoint http://studio.test:PORT instead of https
  bool through_proxy;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

class CheckProxy : public CheckOverHttps, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(CheckProxy, RoutesThroughTheProxyAsTheVariablesSay) {
  const ProxyCase& c = GetParam();
  // The proxy and the server are started before the variables are set: the proxy's address is
  // needed for their values, and both child processes would otherwise inherit them.
  auto proxy = TestProxy::start(net_);
  ASSERT_TRUE(proxy) << proxy.error();
  auto started = TestServer::start(net_, {.bind = net_.addr,
                                          .port = c.plain_http ? 0 : 443,
                                          .certificate = c.plain_http ? Certificate::none : Certificate::trusted,
                                          .routes = {{kManifestPath, route(204)}}});
  ASSERT_TRUE(started) << started.error();
  const TestServer& studio = *started;
  for (const auto& [name, value] : c.variables) {
    ::setenv(name, std::string(value) == "PROXY" ? proxy->url().c_str() : value, 1);
  }

  // The host is given by name, since url() would use the bind address by default and the NO_PROXY
  // rows need a name to match.
  Updater updater = updater_for({studio.url(kManifestPath, "studio.test")});
  updater.settings.dangerous_insecure_transport_protocol = c.plain_http;
  auto result = check_for_update(updater);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(*result);
  // Holds for every row: a request through the proxy must be passed on and reach the server too,
  // exactly once.
  ASSERT_EQ(studio.requests().size(), 1u);

  auto seen = proxy->requests();
  if (c.through_proxy) {
    ASSERT_EQ(seen.size(), 1u);
    if (c.plain_http) {
      EXPECT_EQ(seen[0]["method"], "GET");
      // For plain http the proxy is handed the whole address in a GET. For https it sees only the
      // host and port of a CONNECT, as the request itself travels inside the tunnel.
      EXPECT_EQ(seen[0]["target"], studio.url(kManifestPath, "studio.test"));
    } else {
      EXPECT_EQ(seen[0]["method"], "CONNECT");
      EXPECT_EQ(seen[0]["target"], "studio.test:443");
    }
  } else {
    EXPECT_TRUE(seen.empty()) << seen.size() << " requests went through the proxy";
  }
}

// Besides the plain cases, the rows check that a variable for one scheme leaves the other alone,
// that the NO_PROXY entry .test covers studio.test, and that other.test does not.
INSTANTIATE_TEST_SUITE_P(
    Variables, CheckProxy,
    ::testing::Values(
        ProxyCase{"none", {}, false, false}, ProxyCase{"https_upper", {{"HTTPS_PROXY", "PROXY"}}, false, true},
        ProxyCase{"https_lower", {{"https_proxy", "PROXY"}}, false, true},
        ProxyCase{"all_upper", {{"ALL_PROXY", "PROXY"}}, false, true},
        ProxyCase{"all_lower", {{"all_proxy", "PROXY"}}, false, true},
        ProxyCase{"http_proxy_not_for_https", {{"HTTP_PROXY", "PROXY"}, {"http_proxy", "PROXY"}}, false, false},
        ProxyCase{"no_proxy_upper", {{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", "studio.test"}}, false, false},
        ProxyCase{"no_proxy_lower_domain", {{"https_proxy", "PROXY"}, {"no_proxy", ".test"}}, false, false},
        ProxyCase{"no_proxy_other_host", {{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", "other.test"}}, false, true},
        ProxyCase{"http_lower_for_http", {{"http_proxy", "PROXY"}}, true, true},
        ProxyCase{"http_upper_for_http", {{"HTTP_PROXY", "PROXY"}}, true, true},
        ProxyCase{"http_upper_with_no_proxy", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "studio.test"}}, true, false},
        ProxyCase{"https_proxy_not_for_http", {{"HTTPS_PROXY", "PROXY"}}, true, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Credentials in the proxy address answer a proxy that demands them, and no message shows them; inside a CGI
// request the upper-case HTTP_PROXY (which a request header can set) is not taken, whatever it holds.
TEST_F(CheckOverHttps, ProxyCredentialsFromTheAddressAndTheCgiRule) {
  // The password holds a space, an at sign and a colon, which have to be written as %20, %40 and
  // %3A in the proxy address. The proxy compares the decoded form, so the check must decode them
  // before it answers the challenge.
  auto proxy = TestProxy::start(net_, "ervo:s3cret p@ss:word");
  ASSERT_TRUE(proxy) << proxy.error();
  const std::string address = "127.0.0.1:" + std::to_string(proxy->port());
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    bool plain_http;
    bool cgi;
    std::optional<bool> authorized;  // nothing: the request must not reach the proxy
  };
  for (const Case& c :
       {Case{"https", "HTTPS_PROXY", "http://ervo:s3cret%20p%40ss%3Aword@" + address, false, false, true},
        Case{"http upper", "HTTP_PROXY", "http://ervo:s3cret%20p%40ss%3Aword@" + address, true, false, true},
        Case{"wrong password", "HTTPS_PROXY", "http://ervo:wrong%20p%40ss@" + address, false, false, false},
        Case{"cgi", "HTTP_PROXY", "http://ervo:s3cret%20p%40ss%3Aword@" + address, true, true, std::nullopt}}) {
    auto started = TestServer::start(net_, {.bind = net_.addr,
                                            .port = c.plain_http ? 0 : 443,
                                            .certificate = c.plain_http ? Certificate::none : Certificate::trusted,
                                            .routes = {{kManifestPath, route(204)}}});
    ASSERT_TRUE(started) << started.error();
    // The cases share one test, so the fixture's clean-up does not run between them, and a
    // variable left from the case before would still steer this one.
    for (const char* name : kProxyVariables) ::unsetenv(name);
    ::unsetenv("REQUEST_METHOD");
    ::setenv(c.variable, c.value.c_str(), 1);
    if (c.cgi) ::setenv("REQUEST_METHOD", "GET", 1);
    // The proxy and its log serve all four cases, so only entries beyond this count belong to the
    // present one.
    const std::size_t before = proxy->requests().size();
    Updater updater = updater_for({started->url(kManifestPath, "studio.test")});
    updater.settings.dangerous_insecure_transport_protocol = c.plain_http;
    auto result = check_for_update(updater);
    ::unsetenv("REQUEST_METHOD");
    const auto seen = proxy->requests();
    if (!c.authorized) {
      // The cgi case expects the request to bypass the proxy and still succeed by going straight
      // to the server.
      EXPECT_EQ(seen.size(), before) << c.name;
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_GT(seen.size(), before) << c.name;
    // The fallback is the opposite of what is expected, so an entry without the `authorized`
    // member fails instead of passing by default. The last entry decides, as one check may leave
    // more than one.
    EXPECT_EQ(seen.back().value("authorized", !*c.authorized), *c.authorized) << c.name;
    if (*c.authorized) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.name;
      // Looks for the password both decoded and percent-encoded, since a message could quote
      // either the credentials or the address they came from.
      EXPECT_EQ(result.error().message.find("p@ss"), std::string::npos) << result.error().message;
      EXPECT_EQ(result.error().message.find("p%40ss"), std::string::npos) << result.error().message;
      EXPECT_EQ(started->requests().size(), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace ervo::update

namespace ervo::update {
namespace {

// The bundle type the executable was built with reaches the request through the host table.
TEST_F(CheckOverHttps, TheExecutablesBundleTypeIsTheOneRequested) {
  TestServer server = serve({{"*", route(204)}});
  // The flow takes the update lock first: in a runtime folder of this test's own.
  testing::ScratchDir runtime;
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned. The
  // pointer itself is used later only to tell a variable that was unset from one that was set.
  const std::string saved_value = saved_runtime != nullptr ? saved_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  struct Case {
    std::string bundle_type;
    std::string path;
  };
  for (const Case& c :
       std::vector<Case>{{"nsis", "/nsis/latest.json"}, {"msi", "/msi/latest.json"}, {"", "/unknown/latest.json"}}) {
    SCOPED_TRACE(c.bundle_type);
    // url() only joins the parts, so the marker stays in the settings as written and is filled in
    // by the code under test.
    const std::string settings =
        json{{"endpoints", {server.url("/{{bundle_type}}/latest.json")}}, {"pubkey", "unused"}}.dump();
    const std::string version = "0.1.1";
    const std::string name = "ERVO Studio";
    const std::string identifier = "com.example.test";
    const std::string executable = "/opt/ervo-studio/ervo-studio";
    std::optional<std::string> failure;
    // The host table holds pointers and lengths into the strings above and copies nothing, so they
    // are named variables that outlive the call. Its callbacks are plain function pointers, which
    // lambdas can become only without captures; report_failure therefore reaches `failure` through
    // `context`.
    const ErvoUpdateHost host{
        .settings_json = {settings.data(), settings.size()},
        .extra_headers = nullptr,
        .extra_header_count = 0,
        .arguments = nullptr,
        .argument_count = 0,
        .package_name = {name.data(), name.size()},
        .identifier = {identifier.data(), identifier.size()},
        .current_version = {version.data(), version.size()},
        .bundle_type = {c.bundle_type.data(), c.bundle_type.size()},
        .executable_path = {executable.data(), executable.size()},
        .context = &failure,
        .write_stdout_line = [](ErvoUpdateText) {},
        .write_stderr_line = [](ErvoUpdateText) {},
        .cleanup_before_exit = [](void*) {},
        .exit_process = [](void*, int) {},
        .report_failure =
            [](void* context, ErvoUpdateText message) {
              *static_cast<std::optional<std::string>*>(context) = std::string(message.data, message.size);
            },
        .report_notice = [](void*, ErvoUpdateText) {},
        .alone = [](void*) { return 1; },
    };
    // The exit_process given here does nothing, so control comes back and the test can look at
    // what was reported and requested.
    run_update_from_host(host);
    EXPECT_FALSE(failure) << *failure;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // One server answers all three cases and its log keeps growing, so this case's request is the
    // last entry.
    EXPECT_EQ(requests.back()["path"], c.path);
  }
  // A variable that was not set before is removed again, since setting it to an empty text would
  // leave later tests with a different environment.
  if (saved_runtime != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace ervo::update
