// URL patterns of the URL Pattern Standard: construction from a constructor string or a dictionary, and `test` and
// `exec` against a URL. A compiled pattern is immutable; it may be shared between threads for matching.
//
// Regular expressions run on PCRE2 (regex.hpp), with the ECMAScript syntax translated where PCRE2 differs. What
// PCRE2 cannot do, compared with the standard's `v`-flag expressions: class set operations and string literals in
// classes, lookbehind of unbounded length, and a capture group inside a repeated group keeps its value from an
// earlier repetition where ECMAScript resets it. Components made of plain text, or of plain text and one trailing "*"
// (every component of a capability's pattern), are matched without a regular expression, in linear time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/url/regex.hpp"
#include "core/url/url.hpp"
#include "core/url/url_pattern_parser.hpp"
#include "os/error.hpp"

namespace ervo::url {

// URLPatternInit.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
};

struct UrlPatternOptions {
  bool ignore_case = false;
};

// A string to parse as a URL, or a dictionary of components.
using UrlPatternInput = std::variant<std::string, UrlPatternInit>;

// URLPatternComponentResult; a group that took part in no match has no value (undefined).
struct ComponentResult {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

// URLPatternResult.
struct UrlPatternResult {
  std::vector<UrlPatternInput> inputs;
  ComponentResult protocol;
  ComponentResult username;
  ComponentResult password;
  ComponentResult hostname;
  ComponentResult port;
  ComponentResult pathname;
  ComponentResult search;
  ComponentResult hash;
};

// One compiled component: its pattern string, regular expression and group names.
class PatternComponent {
 public:
  // Compile a component.
  static Result<PatternComponent> compile(std::string_view input, const pattern::EncodingCallback& encoding_callback,
                                          const pattern::Options& options);

  const std::string& pattern_string() const { return pattern_string_; }
  bool has_regexp_groups() const { return has_regexp_groups_; }
  // Runs the regular expression on `input`: the group values in order, or nothing when it does not match.
  std::optional<std::vector<std::optional<std::string>>> execute(std::string_view input) const;
  // Create a component match result.
  ComponentResult create_match_result(std::string_view input,
                                      const std::vector<std::optional<std::string>>& exec_result) const;

 private:
  // Shapes that are matched without the regular expression: plain text, and plain text around one "*" at the end
  // (such as "/*", "*", "/app/*"); these cover every component of a capability's pattern.
  enum class Shape { general, exact_text, text_around_wildcard };
  void classify_shape(const std::vector<pattern::Part>& part_list, const pattern::Options& options);
  std::string pattern_string_;
  std::optional<regex::Regex> regular_expression_;
  std::vector<std::string> group_name_list_;
  bool has_regexp_groups_ = false;
  Shape shape_ = Shape::general;
  std::string exact_text_;  // the whole text, or the text before the wildcard
  std::string text_after_wildcard_;
};

class UrlPattern {
 public:
  // Create a URL pattern. `base_url` is only allowed with a string input.
  static Result<UrlPattern> create(const UrlPatternInput& input, std::optional<std::string_view> base_url = {},
                                   UrlPatternOptions options = {});

  // test() and exec(). They fail only for a dictionary input combined with a base URL; an input that is not a URL
  // simply does not match.
  Result<bool> test(const UrlPatternInput& input, std::optional<std::string_view> base_url = {}) const;
  Result<std::optional<UrlPatternResult>> exec(const UrlPatternInput& input,
                                               std::optional<std::string_view> base_url = {}) const;
  // Matches an already parsed URL.
  bool test(const Url& url) const;

  const std::string& protocol() const { return protocol_.pattern_string(); }
  const std::string& username() const { return username_.pattern_string(); }
  const std::string& password() const { return password_.pattern_string(); }
  const std::string& hostname() const { return hostname_.pattern_string(); }
  const std::string& port() const { return port_.pattern_string(); }
  const std::string& pathname() const { return pathname_.pattern_string(); }
  const std::string& search() const { return search_.pattern_string(); }
  const std::string& hash() const { return hash_.pattern_string(); }
  bool has_regexp_groups() const;

 private:
  struct ComponentValues {
    std::string protocol, username, password, hostname, port, pathname, search, hash;
  };
  std::optional<UrlPatternResult> match(const ComponentValues& values, std::vector<UrlPatternInput> inputs) const;

  PatternComponent protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// Parse a constructor string.
Result<UrlPatternInit> parse_constructor_string(std::string_view input);

enum class InitType { pattern, url };

// Process a URLPatternInit. `defaults` holds the algorithm's component arguments: all absent when a pattern is
// constructed, all empty strings when an input is matched.
Result<UrlPatternInit> process_url_pattern_init(const UrlPatternInit& init, InitType type,
                                                const UrlPatternInit& defaults);

}  // namespace ervo::url
