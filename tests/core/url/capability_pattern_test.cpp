// The capability's remote pattern, built from the configured site origin, against the addresses that it must admit
// and those that it must refuse.
#include "core/url/capability_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/url/url.hpp"

namespace ervo::url {
namespace {

const std::string site_origin = ERVO_SITE_ORIGIN;

std::string host_of_site() {
  auto url = parse(site_origin);
  return url ? url->hostname() : std::string();
}

// Changes ASCII letters only, whatever the locale: 'h' (104) becomes 104 - 97 + 65 = 72, 'H'.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

struct AddressCase {
  std::string address;
  bool admitted;
};

// The admitted rows rely on URL parsing: port 443 is dropped as the https default, scheme and host
// are lowered, and surrounding spaces and newlines are stripped. Among the refused rows, "@evil"
// turns the site's host into a user name, ":8080.evil" is no valid port, and a trailing dot makes
// a different host.
std::vector<AddressCase> address_table() {
  const std::string host = host_of_site();
  return {
      {site_origin + "/studio", true},
      {site_origin, true},
      {site_origin + "/", true},
      {site_origin + "/a/b/c.html", true},
      {site_origin + "/studio?x=1&y=%20", true},
      {site_origin + "/studio#section", true},
      {site_origin + "/?q#f", true},
      {"https://" + host + ":443/studio", true},
      {"https://user:secret@" + host + "/studio", true},
      {upper(site_origin) + "/Studio", true},
      {"  " + site_origin + "/studio\n", true},
      {"http://" + host + "/studio", false},
      {"http://" + host + ":443/studio", false},
      {"wss://" + host + "/", false},
      {"https://" + host + ":8443/studio", false},
      {"https://" + host + ":80/studio", false},
      {"https://sub." + host + "/studio", false},
      {"https://x" + host + "/studio", false},
      {site_origin + ".evil/studio", false},
      {site_origin + "@evil/studio", false},
      {site_origin + ":8080.evil/studio", false},
      {"https://" + host + "./studio", false},
      {"studio", false},
      {"", false},
  };
}

TEST(CapabilityPattern, CompilesToTheSiteOriginWithEveryPathQueryAndFragment) {
  auto pattern = compile_capability_pattern(site_origin + "/*");
  ASSERT_TRUE(pattern) << pattern.error().message;
  EXPECT_EQ(pattern->protocol(), "https");
  EXPECT_EQ(pattern->hostname(), host_of_site());
  // An empty port admits only the scheme's default, which is why the table refuses 8443 and 80.
  EXPECT_EQ(pattern->port(), "");
  EXPECT_EQ(pattern->pathname(), "/*");
  EXPECT_EQ(pattern->search(), "*");
  EXPECT_EQ(pattern->hash(), "*");
  EXPECT_EQ(pattern->username(), "*");
  EXPECT_EQ(pattern->password(), "*");
}

TEST(CapabilityPattern, AdmitsTheSiteAndRefusesLookAlikes) {
  auto pattern = compile_capability_pattern(site_origin + "/*");
  ASSERT_TRUE(pattern) << pattern.error().message;
  for (const AddressCase& c : address_table()) {
    auto result = pattern->test(c.address);
    // An address that does not parse, such as "studio", must still give a verdict of false, not an
    // error.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.admitted) << "\"" << c.address << "\"";
    // The same verdict for an address that the caller has parsed already.
    if (auto url = parse(c.address)) {
      EXPECT_EQ(pattern->test(*url), c.admitted) << "parsed \"" << c.address << "\"";
    }
  }
}

TEST(CapabilityPattern, AdjustsMissingOrEmptyComponents) {
  struct Case {
    std::string pattern;
    std::string pathname;
    std::string search;
    std::string hash;
  };
  // A missing or empty search or hash widens to "*", and so does a bare "/" path; components with
  // text stay as written.
  const Case cases[] = {
      {site_origin, "*", "*", "*"},
      {site_origin + "/", "*", "*", "*"},
      {site_origin + "/?#", "*", "*", "*"},
      {site_origin + "/x?q#h", "/x", "q", "h"},
      {site_origin + "/x/y?a=*", "/x/y", "a=*", "*"},
      // After a wildcard, "?" is its modifier, not the start of the search.
      {site_origin + "/x/*?", "/x/*?", "*", "*"},
  };
  for (const Case& c : cases) {
    auto pattern = compile_capability_pattern(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
    EXPECT_EQ(pattern->pathname(), c.pathname) << c.pattern;
    EXPECT_EQ(pattern->search(), c.search) << c.pattern;
    EXPECT_EQ(pattern->hash(), c.hash) << c.pattern;
  }
  auto narrow = compile_capability_pattern(site_origin + "/x?q#h");
  ASSERT_TRUE(narrow);
  EXPECT_TRUE(*narrow->test(site_origin + "/x?q#h"));
  // The pattern names the hash "h", so an address without one is refused.
  EXPECT_FALSE(*narrow->test(site_origin + "/x?q"));
  EXPECT_FALSE(*narrow->test(site_origin + "/y?q#h"));
}

// A page address may be megabytes long; matching it must not depend on a recursive regular-expression engine.
TEST(CapabilityPattern, MatchesVeryLongAddresses) {
  auto pattern = compile_capability_pattern(site_origin + "/*");
  ASSERT_TRUE(pattern);
  // 4 << 20 is 4,194,304 characters; used three times, it makes an address of over 12 MiB.
  std::string path(4 << 20, 'a');
  EXPECT_TRUE(*pattern->test(site_origin + "/" + path + "?" + path + "#" + path));
  EXPECT_FALSE(*pattern->test("http://" + host_of_site() + "/" + path));
}

// Ill-formed UTF-8 in a pattern never decodes to a character that means something: the overlong forms of "/"
// below stay replacement characters.
TEST(CapabilityPattern, OverlongUtf8IsNotReadAsASlash) {
  // The payload bits of both sequences add up to 0x2F, so a lenient decoder would turn the pattern
  // into "/x/y" and match the address below.
  for (const std::string overlong : {"\xE0\x80\xAF", "\xF0\x80\x80\xAF"}) {
    auto pattern = compile_capability_pattern(site_origin + "/x" + overlong + "y");
    ASSERT_TRUE(pattern) << pattern.error().message;
    EXPECT_FALSE(*pattern->test(site_origin + "/x/y"));
  }
}

TEST(CapabilityPattern, RefusesPatternsWithoutAScheme) {
  EXPECT_FALSE(compile_capability_pattern("/*"));
  EXPECT_FALSE(compile_capability_pattern("studio.example/*"));
  // This one has a scheme; it is refused for the group that "(" opens and nothing closes.
  EXPECT_FALSE(compile_capability_pattern("https://(unclosed/*"));
}

}  // namespace
}  // namespace ervo::url
