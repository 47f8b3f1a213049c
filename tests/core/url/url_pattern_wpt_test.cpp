// Runs every case of the web-platform-tests URL Pattern data (urlpatterntestdata.json): construction, the compiled
// component pattern strings, test() and exec() with their groups.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/url/url_pattern.hpp"
#include "wpt_support.hpp"

namespace ervo::url {
namespace {

using nlohmann::json;

// Turns each JSON case into constructor arguments, builds the pattern and compares its eight
// component strings with the expected ones, then matches the case's inputs with both test() and
// exec(). The case check returns the first difference as text and an empty string for agreement,
// so one bad case is reported and the loop goes on. Expected values that the data leaves out are
// worked out here, from the pattern arguments, the base URL and the wildcard default. This list
// fixes the order in which components are compared, and so which difference is reported first.
constexpr const char* component_names[] = {"protocol", "username", "password", "hostname",
                                           "port",     "pathname", "search",   "hash"};

// Lists, for each component, the ones whose presence in the pattern object stops it from
// inheriting from the base URL. With {"pathname": "/a", "baseURL": ...}, search finds pathname in
// its list and expects "*", while protocol has an empty list and still comes from the base. Each
// name in component_names needs a key here, because the lookup uses at(), which throws for a
// missing one.
const std::map<std::string, std::vector<std::string>> earlier_components = {
    {"protocol", {}},
    {"hostname", {"protocol"}},
    {"port", {"protocol", "hostname"}},
    {"username", {}},
    {"password", {}},
    {"pathname", {"protocol", "hostname", "port"}},
    {"search", {"protocol", "hostname", "port", "pathname"}},
    {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
};

std::string text_of(const test::ExactBuffer& buffer) { return std::string(buffer.view()); }

// Dictionary members are copied through exact-size buffers as well.
std::optional<std::string> member(const json& object, const char* name) {
  // Absent and non-string members both give nullopt, while an empty string stays a present value.
  // contains() has to run first, since operator[] on a const object requires the key to exist.
  if (!object.contains(name) || !object[name].is_string()) return std::nullopt;
  test::ExactBuffer buffer(object[name].get<std::string>());
  return text_of(buffer);
}

UrlPatternInit to_init(const json& object) {
  // The nine values are passed by position, so this order must follow the member order of
  // UrlPatternInit, with the base URL last.
  return UrlPatternInit{member(object, "protocol"), member(object, "username"), member(object, "password"),
                        member(object, "hostname"), member(object, "port"),     member(object, "pathname"),
                        member(object, "search"),   member(object, "hash"),     member(object, "baseURL")};
}

UrlPatternInput to_input(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_init(value);
}

std::string component_of(const UrlPattern& pattern, std::string_view name) {
  if (name == "protocol") return pattern.protocol();
  if (name == "username") return pattern.username();
  if (name == "password") return pattern.password();
  if (name == "hostname") return pattern.hostname();
  if (name == "port") return pattern.port();
  if (name == "pathname") return pattern.pathname();
  if (name == "search") return pattern.search();
  // Any name not tested above ends up here, so a misspelt component name would silently read the
  // hash.
  return pattern.hash();
}

// Returns a reference into the result, which therefore has to outlive the use of the returned
// value.
const ComponentResult& component_of(const UrlPatternResult& result, std::string_view name) {
  if (name == "protocol") return result.protocol;
  if (name == "username") return result.username;
  if (name == "password") return result.password;
  if (name == "hostname") return result.hostname;
  if (name == "port") return result.port;
  if (name == "pathname") return result.pathname;
  if (name == "search") return result.search;
  return result.hash;
}

// Tells whether the case marks a component as empty instead of wildcard. That decides both the
// expected pattern string and whether an unmentioned component has a group "0" in the match
// result.
bool exactly_empty(const json& test_case, const std::string& component) {
  if (!test_case.contains("exactly_empty_components")) return false;
  for (const json& name : test_case["exactly_empty_components"]) {
    if (name == component) return true;
  }
  return false;
}

// The component pattern string that the case expects, filled in the way the data's own harness does it.
std::string expected_pattern_component(const json& test_case, const std::string& component) {
  // The sources are tried in a fixed order: the case's own expected object, the empty list, the
  // pattern's own value, an earlier component, the base URL, and last the wildcard. value()
  // returns a copy, which the const reference keeps alive.
  const json& expected_obj = test_case.value("expected_obj", json::object());
  if (expected_obj.is_object() && expected_obj.contains(component)) return expected_obj[component].get<std::string>();
  const json& pattern = test_case["pattern"];
  if (exactly_empty(test_case, component)) return "";
  if (!pattern.empty() && pattern[0].is_object()) {
    // Only a non-empty string settles the answer here. An empty one falls through to the earlier
    // components and the base URL.
    if (pattern[0].contains(component) && pattern[0][component].is_string() &&
        !pattern[0][component].get<std::string>().empty()) {
      return pattern[0][component].get<std::string>();
    }
    for (const std::string& earlier : earlier_components.at(component)) {
      if (pattern[0].contains(earlier)) return "*";
    }
  }
  std::optional<std::string> base;
  // The base comes from the object's baseURL or from a string as second argument. An object in
  // second place holds options and gives no base.
  if (!pattern.empty() && pattern[0].is_object() && pattern[0].contains("baseURL")) {
    base = pattern[0]["baseURL"].get<std::string>();
  } else if (pattern.size() > 1 && pattern[1].is_string()) {
    base = pattern[1].get<std::string>();
  }
  // Username and password are not inherited from a base URL, so they go straight to the wildcard.
  if (base && component != "username" && component != "password") {
    auto base_url = parse(*base);
    if (base_url) {
      if (component == "protocol") return base_url->scheme;
      if (component == "hostname") return base_url->hostname();
      if (component == "port") return base_url->port_string();
      if (component == "pathname") return base_url->pathname();
      // Pattern strings carry no leading delimiter, so "?q" becomes "q". The empty check comes
      // first because substr(1) on an empty string is out of range.
      if (component == "search") return base_url->search().empty() ? "" : base_url->search().substr(1);
      if (component == "hash") return base_url->hash().empty() ? "" : base_url->hash().substr(1);
    }
  }
  return "*";
}

std::string describe(const ComponentResult& result) {
  json groups = json::object();
  // A group that took no part in the match becomes null, which keeps it distinct from a group that
  // matched the empty string.
  for (const auto& [name, value] : result.groups) groups[name] = value ? json(*value) : json(nullptr);
  return json{{"input", result.input}, {"groups", groups}}.dump();
}

// Returns "" when the implementation agrees with the case, otherwise the first difference.
std::string check_case(const json& test_case) {
  const json& pattern_args = test_case["pattern"];
  std::optional<UrlPatternInput> input;
  std::optional<std::string> base;
  UrlPatternOptions options;
  // The constructor's overloads are (input, options) and (input, baseURL, options); with three arguments the second
  // is converted to a string, as a script engine would do with an object.
  for (std::size_t i = 0; i < pattern_args.size(); ++i) {
    const json& arg = pattern_args[i];
    if (i == 0) {
      input = to_input(arg);
    } else if (i == 1 && arg.is_string()) {
      base = arg.get<std::string>();
    } else if (i == 1 && pattern_args.size() == 3) {
      base = "[object Object]";
    } else if (arg.is_object()) {
      options.ignore_case = arg.value("ignoreCase", false);
    }
  }
  // A case without arguments constructs the pattern from an empty init.
  if (!input) input = UrlPatternInit{};
  // The buffer lives at function scope because create() receives only a view of it.
  std::optional<test::ExactBuffer> base_buffer;
  if (base) base_buffer.emplace(*base);
  auto pattern = UrlPattern::create(*input, base_buffer ? std::optional(base_buffer->view()) : std::nullopt, options);
  // A missing expected_obj becomes null, which is unequal to "error", so construction must then
  // succeed.
  const json& expected_obj = test_case.value("expected_obj", json());
  if (expected_obj == "error") return pattern ? "constructed but should fail" : "";
  if (!pattern) return "construction failed: " + pattern.error().message;
  for (const char* component : component_names) {
    std::string expected = expected_pattern_component(test_case, component);
    std::string actual = component_of(*pattern, component);
    if (actual != expected)
      return std::string(component) + " pattern is \"" + actual + "\", expected \"" + expected + "\"";
  }
  if (!test_case.contains("inputs")) return "";
  const json& inputs = test_case["inputs"];
  // An empty inputs array stands for a call without arguments and matches against an empty init.
  UrlPatternInput match_input = inputs.empty() ? UrlPatternInput(UrlPatternInit{}) : to_input(inputs[0]);
  std::optional<test::ExactBuffer> match_base;
  if (inputs.size() > 1 && inputs[1].is_string()) match_base.emplace(inputs[1].get<std::string>());
  std::optional<std::string_view> match_base_view = match_base ? std::optional(match_base->view()) : std::nullopt;
  auto tested = pattern->test(match_input, match_base_view);
  auto executed = pattern->exec(match_input, match_base_view);
  const json& expected_match = test_case.value("expected_match", json());
  // When an error is expected, both calls have to report one; a single success is a difference.
  if (expected_match == "error") return tested || executed ? "matching should fail with an error" : "";
  if (!tested || !executed) return "matching failed: " + (tested ? executed.error() : tested.error()).message;
  if (*tested != executed->has_value()) return "test() and exec() disagree";
  // Null stands for no match, and a case without expected_match is treated the same way.
  if (expected_match.is_null()) return executed->has_value() ? "matches but should not" : "";
  if (!executed->has_value()) return "does not match but should";
  // The first dereference unwraps the call's result, the second the optional match inside it.
  const UrlPatternResult& result = **executed;
  // Only the number of inputs is compared, not their content. Without a list in expected_match,
  // the case's own inputs give the number.
  std::size_t expected_inputs = expected_match.contains("inputs") ? expected_match["inputs"].size() : inputs.size();
  if (result.inputs.size() != expected_inputs) return "exec() reports another number of inputs";
  for (const char* component : component_names) {
    json expected;
    if (expected_match.contains(component)) {
      expected = expected_match[component];
    } else {
      // An unmentioned component is expected to have matched the empty string through a wildcard,
      // which records it as group "0". An exactly empty component has no wildcard and so no group.
      expected = json{{"input", ""}, {"groups", json::object()}};
      if (!exactly_empty(test_case, component)) expected["groups"]["0"] = "";
    }
    std::string actual = describe(component_of(result, component));
    // Comparing parsed values instead of text keeps formatting and key order out of the result.
    if (json::parse(actual) != expected) {
      return std::string(component) + " result is " + actual + ", expected " + expected.dump();
    }
  }
  return "";
}

TEST(UrlPatternWpt, EveryCaseMatches) {
  json data = test::load_json(ERVO_URLPATTERN_TESTDATA);
  ASSERT_TRUE(data.is_array()) << "cannot read " << ERVO_URLPATTERN_TESTDATA;
  std::size_t cases = 0;
  std::size_t passed = 0;
  for (const json& test_case : data) {
    if (!test_case.is_object()) continue;
    ++cases;
    std::string key = test_case["pattern"].dump() + " " + test_case.value("inputs", json::array()).dump();
    std::string difference = check_case(test_case);
    if (difference.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << key << ": " << difference;
    }
  }
  // The exact count catches data that was cut short or changed, so it has to be updated together
  // with the data file.
  EXPECT_EQ(cases, 369u);
  std::cout << "[ wpt urlpattern ] " << passed << " of " << cases << " cases pass\n";
}

}  // namespace
}  // namespace ervo::url
