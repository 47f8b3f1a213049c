// Runs the web-platform-tests IDNA data (toascii.json, IdnaTestV2.json) through the URL parser as their harness does:
// the empty input is skipped, ":", "/", "?", "#" and "\\" in the input are percent-encoded, and the host of
// "https://" + input + "/x" must be the expected output, or parsing must fail where the output is null.
#include <gtest/gtest.h>

#include <string>

#include "core/url/url.hpp"
#include "wpt_support.hpp"

namespace ervo::url {
namespace {

using nlohmann::json;

// The harness's encodeHostEndingCodePoints: the code points that would end the host are percent-encoded, so that
// every input reaches the host parser whole.
std::string encode_host_ending_code_points(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    switch (c) {
      case ':':
        out += "%3A";
        break;
      case '/':
        out += "%2F";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      case '\\':
        out += "%5C";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns "" when the parser agrees with the case, otherwise the difference.
std::string check_case(const json& output, std::string_view input) {
  test::ExactBuffer address("https://" + encode_host_ending_code_points(input) + "/x");
  Result<Url> url = parse(address.view());
  if (output.is_null()) return url ? "parsed to host \"" + url->hostname() + "\" but should fail" : "";
  if (!url) return "failed with \"" + url.error().message + "\"";
  const std::string host = output.get<std::string>();
  if (url->host_and_port() != host) return "host is \"" + url->host_and_port() + "\", expected \"" + host + "\"";
  if (url->hostname() != host) return "hostname is \"" + url->hostname() + "\"";
  if (url->pathname() != "/x") return "path is \"" + url->pathname() + "\"";
  if (url->href() != "https://" + host + "/x") return "href is \"" + url->href() + "\"";
  return "";
}

struct Tally {
  std::size_t cases = 0;
  std::size_t passed = 0;
};

Tally run_file(const char* path) {
  Tally tally;
  json data = test::load_json(path);
  EXPECT_TRUE(data.is_array()) << "cannot read " << path;
  if (!data.is_array()) return tally;
  for (const json& test_case : data) {
    if (!test_case.is_object()) continue;
    std::string input = test_case["input"].get<std::string>();
    if (input.empty()) continue;
    ++tally.cases;
    std::string difference = check_case(test_case["output"], input);
    if (difference.empty()) {
      ++tally.passed;
    } else {
      ADD_FAILURE() << "input " << json(input).dump() << ": " << difference;
    }
  }
  return tally;
}

TEST(IdnaWpt, EveryToAsciiCaseMatches) {
  Tally tally = run_file(ERVO_TOASCII_TESTDATA);
  EXPECT_EQ(tally.cases, 87u);
  std::cout << "[ wpt toascii ] " << tally.passed << " of " << tally.cases << " cases pass\n";
}

TEST(IdnaWpt, EveryIdnaTestV2CaseMatches) {
  Tally tally = run_file(ERVO_IDNATESTV2_TESTDATA);
  EXPECT_EQ(tally.cases, 2670u);
  std::cout << "[ wpt IdnaTestV2 ] " << tally.passed << " of " << tally.cases << " cases pass\n";
}

}  // namespace
}  // namespace ervo::url
