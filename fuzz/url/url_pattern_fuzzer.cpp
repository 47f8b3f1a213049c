// libFuzzer target of the URL Pattern constructor-string parser, the pattern parser, matching and the label glob.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url/capability_pattern.hpp"
#include "core/url/glob.hpp"
#include "core/url/url.hpp"
#include "core/url/url_pattern.hpp"

namespace {

// Short addresses keep the regular expressions' backtracking small, so that a slow input means a real fault.
constexpr std::string_view probe_addresses[] = {
    "https://studio.example/studio?x=1#f",
    "http://user:pw@[::1]:8080/a/b",
    "foo:opaque?q",
};

void exercise(const ervo::Result<ervo::url::UrlPattern>& pattern) {
  if (!pattern) return;
  // The two ways to match agree: exec() and test() on the text, test() on the parsed address (the path the
  // capabilities take). A pattern's own component strings are not checked to compile again: the standard's pattern
  // string does not always read back (a pathname "*\n*?" gives "**?", a hostname may be a lone "[").
  for (std::string_view address : probe_addresses) {
    auto result = pattern->exec(std::string(address));
    auto tested = pattern->test(std::string(address));
    auto parsed = ervo::url::parse(address);
    if (!result || !tested || !parsed) __builtin_trap();
    if (result->has_value() != *tested || pattern->test(*parsed) != *tested) __builtin_trap();
  }
  (void)pattern->test(ervo::url::UrlPatternInit{"https", {}, {}, "studio.example", {}, "/x", {}, {}, {}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  exercise(ervo::url::UrlPattern::create(text));
  exercise(ervo::url::UrlPattern::create(text, "https://example.com/base/"));
  exercise(ervo::url::UrlPattern::create(ervo::url::UrlPatternInit{{}, {}, {}, {}, {}, text, {}, {}, {}}));
  exercise(ervo::url::UrlPattern::create(ervo::url::UrlPatternInit{{}, {}, {}, {}, {}, text, {}, {}, {}}, std::nullopt,
                                         ervo::url::UrlPatternOptions{.ignore_case = true}));
  exercise(ervo::url::compile_capability_pattern(text));
  if (auto glob = ervo::url::Glob::compile(text)) {
    (void)glob->matches("main");
    (void)glob->matches(text);
  }
  return 0;
}
