// Runs every case of the web-platform-tests URL data (urltestdata.json) through the URL parser.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/url/errors.hpp"
#include "core/url/url.hpp"
#include "wpt_support.hpp"

namespace ervo::url {
namespace {

// Cases the parser is known to get wrong, keyed by input, with the reason. A listed case that starts to pass fails
// the test as well, so that the table stays exact.
const std::map<std::string, std::string>& known_failures() {
  // Built on the first call and kept until the program ends. While it is empty, a single differing
  // case fails the test.
  static const std::map<std::string, std::string> table = {};
  return table;
}

// The texts a failing parse may carry. check_case reports a failure with some other text as a
// difference, so a new error text has to be added here too.
const std::set<std::string_view> display_texts = {
    errors::empty_host,
    errors::invalid_idn,
    errors::invalid_port,
    errors::invalid_ipv4,
    errors::invalid_ipv6,
    errors::invalid_domain_character,
    errors::relative_without_base,
    errors::relative_with_opaque_base,
    errors::no_host_to_set,
    errors::too_long,
};

// Returns "" when the parser's result agrees with the case, otherwise a description of the first difference.
std::string check_case(const nlohmann::json& test_case) {
  // Needs a name of its own, since view() points into its heap block, which must live through the
  // parse below.
  test::ExactBuffer input(test_case["input"].get<std::string>());
  Result<Url> base;
  if (test_case["base"].is_string()) {
    // This buffer is freed at the end of the block although the parsed base is used afterwards, so
    // a base that kept a view into its text would be caught by AddressSanitizer.
    test::ExactBuffer base_text(test_case["base"].get<std::string>());
    base = parse(base_text.view());
    if (!base) return "base did not parse: " + base.error().message;
  }
  Result<Url> url = parse(input.view(), test_case["base"].is_string() ? &*base : nullptr);
  // A case without the "failure" key is expected to parse.
  if (test_case.value("failure", false)) {
    if (url) return "parsed to " + url->href() + " but should fail";
    if (!display_texts.contains(url.error().message)) return "failure text not a display text: " + url.error().message;
    return "";
  }
  if (!url) return "failed with \"" + url.error().message + "\"";
  // The first element of a pair is the key in the JSON data, the second what the parser gave for
  // it.
  const std::pair<const char*, std::string> fields[] = {
      {"href", url->href()},        {"protocol", url->protocol()},  {"username", url->username},
      {"password", url->password},  {"host", url->host_and_port()}, {"hostname", url->hostname()},
      {"port", url->port_string()}, {"pathname", url->pathname()},  {"search", url->search()},
      {"hash", url->hash()},        {"origin", url->origin()},
  };
  for (const auto& [name, actual] : fields) {
    // A case may leave out some of the keys, and what it does not state is not checked.
    if (!test_case.contains(name)) continue;
    std::string expected = test_case[name].get<std::string>();
    if (actual != expected) return std::string(name) + " is \"" + actual + "\", expected \"" + expected + "\"";
  }
  return "";
}

// The one pass for addresses of the commonest shape and the state machine agree on every input and base of the data.
TEST(UrlWpt, OnePassAndStateMachineAgreeOnEveryCase) {
  // load_json parses without exceptions, so a missing or broken file gives a discarded value. That
  // is no array, and the assertion stops the test.
  nlohmann::json data = test::load_json(ERVO_URL_TESTDATA);
  ASSERT_TRUE(data.is_array()) << "cannot read " << ERVO_URL_TESTDATA;
  for (const nlohmann::json& test_case : data) {
    if (!test_case.is_object()) continue;
    const std::string input = test_case["input"].get<std::string>();
    // Begins as an error, so that the pointer passed below is null both for a case without a base
    // and for one whose base does not parse.
    Result<Url> base = fail("no base");
    // The state machine parses the base, so that both parsers start from the same one and a fault
    // in the one pass cannot hide in it.
    if (test_case["base"].is_string()) base = parse_by_states(test_case["base"].get<std::string>());
    // The base text is tried as an input as well, resolved against itself. get_ref gives a
    // reference into the JSON data, so the view does not point at a temporary. Without a base the
    // input simply runs twice.
    for (std::string_view text :
         {std::string_view(input),
          std::string_view(test_case["base"].is_string() ? test_case["base"].get_ref<const std::string&>() : input)}) {
      auto one_pass = parse(text, base ? &*base : nullptr);
      auto states = parse_by_states(text, base ? &*base : nullptr);
      ASSERT_EQ(one_pass.has_value(), states.has_value()) << text;
      if (one_pass) {
        EXPECT_EQ(*one_pass, *states) << text << " gives " << one_pass->href() << ", not " << states->href();
      } else {
        EXPECT_EQ(one_pass.error().message, states.error().message) << text;
      }
    }
  }
}

TEST(UrlWpt, EveryCaseMatchesOrIsAListedKnownFailure) {
  nlohmann::json data = test::load_json(ERVO_URL_TESTDATA);
  ASSERT_TRUE(data.is_array()) << "cannot read " << ERVO_URL_TESTDATA;
  std::size_t cases = 0;
  std::size_t passed = 0;
  std::set<std::string> seen_known;
  for (const nlohmann::json& test_case : data) {
    if (!test_case.is_object()) continue;
    ++cases;
    std::string input = test_case["input"].get<std::string>();
    std::string difference = check_case(test_case);
    // The table is keyed by input alone, so an entry covers that input with whatever base it
    // appears.
    auto known = known_failures().find(input);
    if (difference.empty()) {
      ++passed;
      EXPECT_EQ(known, known_failures().end()) << "listed as a known failure but passes: " << input;
    } else if (known == known_failures().end()) {
      ADD_FAILURE() << "input \"" << input << "\" base " << test_case["base"].dump() << ": " << difference;
    } else {
      seen_known.insert(input);
    }
  }
  // Guards against a truncated data file, which would otherwise pass with few cases.
  EXPECT_GE(cases, 800u);
  // Limits the table of known failures as well: of 800 cases at least 792 must pass, so no more
  // than 8 could be listed.
  EXPECT_GE(static_cast<double>(passed), 0.99 * static_cast<double>(cases)) << passed << " of " << cases;
  std::cout << "[ wpt url ] " << passed << " of " << cases << " cases pass\n";
}

}  // namespace
}  // namespace ervo::url
