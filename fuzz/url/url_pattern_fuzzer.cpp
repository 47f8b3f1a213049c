// libFuzzer target of the URL Pattern constructor-string parser, the pattern parser, matching and the label glob.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url/capability_pattern.hpp"
#include "core/url/glob.hpp"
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
  for (std::string_view address : probe_addresses) (void)pattern->exec(std::string(address));
  (void)pattern->test(ervo::url::UrlPatternInit{"https", {}, {}, "studio.example", {}, "/x", {}, {}, {}});
  // A pattern's own component strings must compile again.
  ervo::url::UrlPatternInit init{pattern->protocol(), pattern->username(), pattern->password(),
                                 pattern->hostname(), pattern->port(),     pattern->pathname(),
                                 pattern->search(),   pattern->hash(),     {}};
  if (!ervo::url::UrlPattern::create(init)) __builtin_trap();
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
