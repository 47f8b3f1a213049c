// Runs the web-platform-tests IDNA data (toascii.json, IdnaTestV2.json) through the URL parser: the host of
// "https://" + input + "/x" must be the expected output, or parsing must fail where the output is null.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "core/url/host.hpp"
#include "core/url/url.hpp"
#include "wpt_support.hpp"

namespace ervo::url {
namespace {

using nlohmann::json;

// Cases that are known to fail, keyed by input, with the reason. Only a difference between the Unicode version of
// the data and that of the tables (Debian's) may be listed here; a listed case that starts to pass fails too.
// None is left: the data was generated from the tables' own Unicode version.
const std::map<std::string, std::string>& known_failures() {
  static const std::map<std::string, std::string> table = {};
  return table;
}

// A "?", "#", "/" or "\\" ends the host of a URL, so an input holding one cannot be written as a host; the host
// parser, which the URL parser runs on the host, checks those cases instead.
bool ends_a_host(std::string_view input) { return input.find_first_of("?#/\\") != std::string_view::npos; }

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// These copies predate the URL Standard's rule that no ASCII domain fails domain to ASCII, not even one whose "xn--"
// labels hold invalid Punycode (web-platform-tests commit b63305b7, 2026-06-25, "IDNA cannot fail ASCII domains, even
// if they start with xn--"; the copy of urltestdata.json already follows it). Where they expect such a name to fail,
// the current expectation is the name lowered. A "%" is left out, as percent-decoding can make the name non-ASCII.
bool is_ascii_name_with_ace_label(std::string_view input) {
  if (input.find('%') != std::string_view::npos) return false;
  for (char c : input) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  std::string lowered = ascii_lowercase(input);
  return lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
}

// Whether an ASCII name still fails the host parser after domain to ASCII: a forbidden domain code point, or a last
// label that is a number (the name is then read as an IPv4 address).
bool fails_after_domain_to_ascii(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F ||
        std::string_view("#/:<>?@[\\]^|%").find(c) != std::string_view::npos)
      return true;
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string_view last = name.substr(name.rfind('.') + 1);
  bool hex = last.starts_with("0x") || last.starts_with("0X");
  std::string_view digits = hex ? last.substr(2) : last;
  return !last.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
  });
}

struct Expectation {
  std::optional<std::string> host;  // none: parsing must fail
  bool follows_ascii_rule = false;  // the data said failure, the current rule says the lowered name
};

Expectation expectation_of(const json& test_case, std::string_view input) {
  if (!test_case["output"].is_null()) return {test_case["output"].get<std::string>()};
  if (is_ascii_name_with_ace_label(input) && !fails_after_domain_to_ascii(input)) return {ascii_lowercase(input), true};
  return {};
}

std::string check_host_parser_case(const Expectation& expected, std::string_view input) {
  test::ExactBuffer host(input);
  Result<std::string> parsed = parse_host(host.view(), false);
  if (!expected.host) return parsed ? "host parser gives \"" + *parsed + "\" but should fail" : "";
  if (!parsed) return "host parser failed with \"" + parsed.error().message + "\"";
  return *parsed == *expected.host ? "" : "host parser gives \"" + *parsed + "\", expected \"" + *expected.host + "\"";
}

// Returns "" when the parser agrees with the case, otherwise the difference.
std::string check_case(const Expectation& expected, std::string_view input) {
  if (ends_a_host(input)) return check_host_parser_case(expected, input);
  test::ExactBuffer address("https://" + std::string(input) + "/x");
  Result<Url> url = parse(address.view());
  if (!expected.host) return url ? "parsed to host \"" + url->hostname() + "\" but should fail" : "";
  if (!url) return "failed with \"" + url.error().message + "\"";
  const std::string& host = *expected.host;
  if (url->hostname() != host) return "host is \"" + url->hostname() + "\", expected \"" + host + "\"";
  if (url->host_and_port() != host) return "host and port are \"" + url->host_and_port() + "\"";
  if (url->pathname() != "/x") return "path is \"" + url->pathname() + "\"";
  if (url->href() != "https://" + host + "/x") return "href is \"" + url->href() + "\"";
  return "";
}

struct Tally {
  std::size_t cases = 0;
  std::size_t passed = 0;
  std::size_t following_ascii_rule = 0;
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
    Expectation expected = expectation_of(test_case, input);
    if (expected.follows_ascii_rule) ++tally.following_ascii_rule;
    std::string difference = check_case(expected, input);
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
  EXPECT_EQ(tally.following_ascii_rule, 7u);
  std::cout << "[ wpt toascii ] " << tally.passed << " of " << tally.cases << " cases pass ("
            << tally.following_ascii_rule << " of them as ASCII names that cannot fail)\n";
}

TEST(IdnaWpt, EveryIdnaTestV2CaseMatchesOrIsAListedKnownFailure) {
  Tally tally = run_file(ERVO_IDNATESTV2_TESTDATA);
  EXPECT_GE(tally.cases, 2000u);
  EXPECT_GT(tally.following_ascii_rule, 0u);
  std::cout << "[ wpt IdnaTestV2 ] " << tally.passed << " of " << tally.cases << " cases pass ("
            << tally.following_ascii_rule << " of them as ASCII names that cannot fail)\n";
}

}  // namespace
}  // namespace ervo::url
