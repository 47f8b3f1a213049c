// Runs the web-platform-tests IDNA data (toascii.json, IdnaTestV2.json) through the URL parser: the host of
// "https://" + input + "/x" must be the expected output, or parsing must fail where the output is null.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/url/host.hpp"
#include "core/url/url.hpp"
#include "wpt_support.hpp"

namespace ervo::url {
namespace {

using nlohmann::json;

// Cases that are known to fail, keyed by input, with the reason. Only a difference between the Unicode version of
// the data and that of the tables (Debian's) may be listed here; a listed case that starts to pass fails too.
const std::map<std::string, std::string>& known_failures() {
  static const std::map<std::string, std::string> table = {};
  return table;
}

// A "?", "#", "/" or "\\" ends the host of a URL, so an input holding one cannot be written as a host; the host
// parser, which the URL parser runs on the host, checks those cases instead.
bool ends_a_host(std::string_view input) { return input.find_first_of("?#/\\") != std::string_view::npos; }

std::string check_host_parser_case(const json& test_case, std::string_view input) {
  test::ExactBuffer host(input);
  Result<std::string> parsed = parse_host(host.view(), false);
  if (test_case["output"].is_null()) return parsed ? "host parser gives \"" + *parsed + "\" but should fail" : "";
  if (!parsed) return "host parser failed with \"" + parsed.error().message + "\"";
  std::string expected = test_case["output"].get<std::string>();
  return *parsed == expected ? "" : "host parser gives \"" + *parsed + "\", expected \"" + expected + "\"";
}

// Returns "" when the parser agrees with the case, otherwise the difference.
std::string check_case(const json& test_case) {
  std::string input = test_case["input"].get<std::string>();
  if (ends_a_host(input)) return check_host_parser_case(test_case, input);
  test::ExactBuffer address("https://" + input + "/x");
  Result<Url> url = parse(address.view());
  if (test_case["output"].is_null()) return url ? "parsed to host \"" + url->hostname() + "\" but should fail" : "";
  if (!url) return "failed with \"" + url.error().message + "\"";
  std::string expected = test_case["output"].get<std::string>();
  if (url->hostname() != expected) return "host is \"" + url->hostname() + "\", expected \"" + expected + "\"";
  if (url->host_and_port() != expected) return "host and port are \"" + url->host_and_port() + "\"";
  if (url->pathname() != "/x") return "path is \"" + url->pathname() + "\"";
  if (url->href() != "https://" + expected + "/x") return "href is \"" + url->href() + "\"";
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
    // As in the data's own harness: an empty input cannot be written as the host of a URL.
    if (input.empty()) continue;
    ++tally.cases;
    std::string difference = check_case(test_case);
    auto known = known_failures().find(input);
    if (difference.empty()) {
      ++tally.passed;
      EXPECT_EQ(known, known_failures().end()) << "listed as a known failure but passes: " << json(input).dump();
    } else if (known == known_failures().end()) {
      ADD_FAILURE() << "input " << json(input).dump() << ": " << difference;
    }
  }
  return tally;
}

TEST(IdnaWpt, EveryToAsciiCaseMatchesOrIsAListedKnownFailure) {
  Tally tally = run_file(ERVO_TOASCII_TESTDATA);
  EXPECT_EQ(tally.cases, 47u);
  std::cout << "[ wpt toascii ] " << tally.passed << " of " << tally.cases << " cases pass\n";
}

TEST(IdnaWpt, EveryIdnaTestV2CaseMatchesOrIsAListedKnownFailure) {
  Tally tally = run_file(ERVO_IDNATESTV2_TESTDATA);
  EXPECT_GE(tally.cases, 2000u);
  std::cout << "[ wpt IdnaTestV2 ] " << tally.passed << " of " << tally.cases << " cases pass\n";
}

}  // namespace
}  // namespace ervo::url
