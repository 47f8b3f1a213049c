// libFuzzer target of the URL parser. Input: an address, optionally preceded by a base address and a line feed.
// Beyond crashes and leaks it checks that a parsed URL's serialization parses again to the same serialization, and
// that the parser's one pass for common addresses and its state machine give the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view input = text;
  ervo::Result<ervo::url::Url> base = ervo::fail("no base");
  if (std::size_t newline = text.find('\n'); newline != std::string_view::npos) {
    base = ervo::url::parse(text.substr(0, newline));
    input = text.substr(newline + 1);
  }
  auto url = ervo::url::parse(input, base ? &*base : nullptr);
  auto by_states = ervo::url::parse_by_states(input, base ? &*base : nullptr);
  if (url.has_value() != by_states.has_value()) __builtin_trap();
  if (url ? *url != *by_states : url.error().message != by_states.error().message) __builtin_trap();
  if (!url) return 0;
  std::string href = url->href();
  (void)url->origin();
  (void)url->host_and_port();
  (void)url->search();
  (void)url->hash();
  auto reparsed = ervo::url::parse(href);
  if (!reparsed || reparsed->href() != href) __builtin_trap();
  ervo::url::Url copy = *url;
  (void)copy.set_host("example.org:81");
  (void)copy.set_hostname(input.substr(0, 64));
  return 0;
}
