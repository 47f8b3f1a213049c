// The URL parser's error texts, the start-address normalisation, setters, origins and the percent-encode helper.
#include "core/url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/text.hpp"
#include "core/url/errors.hpp"
#include "core/url/percent_encoding.hpp"

namespace ervo::url {
namespace {

// Feeds tables of address texts to the parser and compares what comes out: the serialised href on
// success, the error text on failure. A parse result is checked for a value before its Url or its
// error is read, and relative inputs get a pointer to a base that was parsed first. Two tests
// enter the parser at a chosen state on an existing Url, and one uses parse_by_states as the
// reference for parse. The setter tests change a parsed Url and read it back through its getters.
// No state is shared between tests.
struct FailureCase {
  std::string input;
  // Null means that the input is parsed without a base.
  const char* base;
  std::string_view message;
};

TEST(UrlParse, FailuresCarryTheirDisplayText) {
  const FailureCase cases[] = {
      {"", nullptr, errors::relative_without_base},
      {"   ", nullptr, errors::relative_without_base},
      {"a few plain words", nullptr, errors::relative_without_base},
      {"/studio", nullptr, errors::relative_without_base},
      {"studio", "mailto:someone@example.com", errors::relative_with_opaque_base},
      {"http://", nullptr, errors::empty_host},
      {"https://user@/", nullptr, errors::empty_host},
      {"https://:443/", nullptr, errors::empty_host},
      {"http://exa mple.com/", nullptr, errors::invalid_domain_character},
      {"http://a%25b/", nullptr, errors::invalid_domain_character},
      {"foo://a b/", nullptr, errors::invalid_domain_character},
      {"http://a\u200cb.com/", nullptr, errors::invalid_idn},
      {"http://%80/", nullptr, errors::invalid_idn},
      {"http://example.com:65536/", nullptr, errors::invalid_port},
      {"http://example.com:12a/", nullptr, errors::invalid_port},
      {"http://1.2.3.256/", nullptr, errors::invalid_ipv4},
      {"http://0x100000000/", nullptr, errors::invalid_ipv4},
      {"http://1.2.3.4.5/", nullptr, errors::invalid_ipv4},
      {"http://[::1/", nullptr, errors::invalid_ipv6},
      {"http://[1::2::3]/", nullptr, errors::invalid_ipv6},
      {"http://[::1.2.3]/", nullptr, errors::invalid_ipv6},
  };
  for (const FailureCase& c : cases) {
    // Declared outside the branch because the parse below takes a pointer into it. A row without a
    // base leaves it unused.
    Result<Url> base;
    if (c.base != nullptr) {
      base = parse(c.base);
      ASSERT_TRUE(base) << c.base;
    }
    auto url = parse(c.input, c.base != nullptr ? &*base : nullptr);
    // The test must stop here if the parse succeeded, since error() is read next. The streamed
    // href() is evaluated just in that case, when a value exists.
    ASSERT_FALSE(url) << "\"" << c.input << "\" parsed to " << url->href();
    EXPECT_EQ(url.error().message, c.message) << "\"" << c.input << "\"";
  }
}

TEST(UrlParse, NormalisesStartAddresses) {
  // Scheme and host are lowercased but the path keeps its case, and port 443 goes because it is
  // the https default. Tabs and newlines vanish even inside the scheme, while spaces are trimmed
  // at the ends. In `127.1` the last number fills the remaining three bytes, giving 127.0.0.1.
  // `C|` becomes `C:`, and `dir/..` cancels out.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(ERVO_SITE_ORIGIN) + "/studio", std::string(ERVO_SITE_ORIGIN) + "/studio"},
      {"  https://studio.example/studio \t", "https://studio.example/studio"},
      {"HTTPS://Studio.EXAMPLE:443/Studio", "https://studio.example/Studio"},
      {"https://studio.example", "https://studio.example/"},
      {"ht\ntps://stu\tdio.example/a\rb", "https://studio.example/ab"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/"},
      {"file:///C|/dir/../x", "file:///C:/x"},
      {"about:blank", "about:blank"},
  };
  for (const auto& [input, href] : cases) {
    auto url = parse(input);
    ASSERT_TRUE(url) << "\"" << input << "\": " << url.error().message;
    EXPECT_EQ(url->href(), href) << "\"" << input << "\"";
  }
}

// Input bytes that are not UTF-8 count as U+FFFD, one for each maximal ill-formed subsequence, after tabs and
// newlines are gone; a path percent-encodes U+FFFD as %EF%BF%BD.
TEST(UrlParse, IllFormedUtf8InputBecomesReplacementCharacters) {
  // E0 80 AF gives three replacements because 80 cannot follow E0, so no two of the bytes belong
  // together; ED A0 80, an encoded surrogate, falls apart the same way. F0 9F 98 is the valid
  // start of a four-byte character and counts once. With a tab inside it the result is still one,
  // which shows that the tab is removed before decoding.
  const std::pair<std::string, std::string> cases[] = {
      {"https://studio.example/\xFF", "https://studio.example/%EF%BF%BD"},
      {"https://studio.example/\xE0\x80\xAF", "https://studio.example/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://studio.example/\xF0\x9F\x98", "https://studio.example/%EF%BF%BD"},
      {"https://studio.example/\xF0\x9F\t\x98!", "https://studio.example/%EF%BF%BD!"},
      {"https://studio.example/\xED\xA0\x80", "https://studio.example/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://studio.example/\xC3\xA9", "https://studio.example/%C3%A9"},
  };
  for (const auto& [input, href] : cases) {
    auto url = parse(input);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href(), href);

    Url with_override = *parse("https://studio.example/");
    // Drops the "/" left by the first parse, so that the path compared below comes from the
    // override run alone.
    with_override.serialized_path.clear();
    // ".example" is 8 characters long, so the substring starts at the slash after the host, and
    // the path start state sees the same bytes as the full parse did.
    ASSERT_TRUE(
        basic_url_parse(input.substr(input.find(".example/") + 8), nullptr, with_override, ParserState::path_start));
    EXPECT_EQ(with_override.href(), href);
  }
  // In a host the replacement character is not percent-encoded as in a path: it fails the domain
  // mapping, and with it the whole parse.
  auto bad_host = parse("https://\xFF.example/");
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error().message, errors::invalid_idn);
}

// The parser takes runs of code points in one piece; these cases put the end of a run, a tab or newline, and an
// ill-formed byte at places where a step that skips ahead could miss them.
TEST(UrlParse, RunsOfCodePointsEndWhereTheStandardSays) {
  // A backslash separates segments under https, so `a\b\..\c` is a/b/../c and gives /a/c. Under
  // foo it is an ordinary character, so `..` removes the single segment `a\b`. The apostrophe
  // becomes %27 in the query of a special scheme but stays as it is under foo. `%2e%2E` and `.%2e`
  // count as `..`, whereas three or more dots are a plain name. Of the spaces in the mailto path,
  // just the one right before `?` is encoded.
  const std::pair<std::string, std::string> cases[] = {
      {"https://studio.example/abcdefgh\tijklmnop\nq\r", "https://studio.example/abcdefghijklmnopq"},
      {"https://studio.example/abcdefgh\xFF", "https://studio.example/abcdefgh%EF%BF%BD"},
      {"https://studio.example/a\\b\\..\\c", "https://studio.example/a/c"},
      {"foo://studio.example/a\\b/../c", "foo://studio.example/c"},
      {"https://studio.example/a b?c d'#e f", "https://studio.example/a%20b?c%20d%27#e%20f"},
      {"foo://studio.example/?c d'", "foo://studio.example/?c%20d'"},
      {"https://studio.example/%2e%2E/./x/.%2e/y", "https://studio.example/y"},
      {"https://studio.example/.../....", "https://studio.example/.../...."},
      {"HTTPS://u:p@Studio.Example:08080/p", "https://u:p@studio.example:8080/p"},
      {"mailto:a b ?c", "mailto:a b%20?c"},
  };
  for (const auto& [input, href] : cases) {
    auto url = parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
}

// A state override runs a state on a URL of any scheme: a backslash stays part of an opaque path even when the URL's
// scheme is special, as it is in URL Pattern's canonicalisation.
TEST(UrlParse, OpaquePathStateKeepsBackslashesOfASpecialUrl) {
  auto url = parse("https://dummy.invalid/");
  ASSERT_TRUE(url);
  // Replaces the segment path with an empty opaque one while the scheme stays https, a combination
  // that parsing an https address from its start does not give.
  url->serialized_path.clear();
  url->opaque_path = "";
  // The literal holds two backslashes. The `?` ends the path and sends the rest to the query, and
  // the space before `c` is kept because more path text follows it.
  ASSERT_TRUE(basic_url_parse("a\\\\b c?q", nullptr, *url, ParserState::opaque_path));
  EXPECT_EQ(url->opaque_path, "a\\\\b c");
  EXPECT_EQ(url->query, "q");
}

TEST(UrlParse, LongPathsOfDotSegmentsStayLinear) {
  std::string input = "https://studio.example/";
  // Each round adds a segment and takes it away again, over about a million bytes. No time is
  // measured: work that grew with the input at each `..` would show as a run that hardly ends.
  for (int i = 0; i < 200000; ++i) input += "a/../";
  input += "b";
  auto url = parse(input);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/b");

  // The origin has no trailing slash here, so the 200000 pieces give exactly that many segments
  // and no empty one.
  std::string many = "https://studio.example";
  for (int i = 0; i < 200000; ++i) many += "/s";
  url = parse(many);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path_segment_count(), 200000u);
}

// The one pass for addresses of the commonest shape gives what the state machine gives, at every edge of that shape:
// ports, userinfo, hosts that need mapping or are numbers, possible dot segments, bytes that need encoding, file hosts
// and drive letters, opaque paths, tabs and newlines, with and without a base.
TEST(UrlParse, OnePassAgreesWithTheStateMachineAtTheEdgesOfItsShape) {
  // The rows carry no expected result, because the state machine supplies it; valid and invalid
  // addresses can therefore stand side by side. Many come in pairs around an edge, such as port
  // 65535 and 65536, or ftp with its default port 21 and with 22.
  const std::string_view inputs[] = {
      "http://example.org",
      "http://example.org/",
      "HTTP://example.org/a",
      "hTtPs://example.org/a",
      "https://example.org:443/",
      "https://example.org:0443/",
      "http://example.org:65535/",
      "http://example.org:65536/",
      "http://example.org:000080/",
      "http://example.org:/",
      "http://example.org:8a/",
      "http://example.org::8/",
      "ws://a.b.c:80/",
      "wss://h:443",
      "ftp://h:21/x",
      "ftp://h:22/x",
      "http://user@h/",
      "http://user:pass@h/",
      "http://user:pa:ss@h/",
      "http://us@er@h/",
      "http://@h/",
      "http://:@h/",
      "http://:p@h/",
      "http://user@/",
      "http://user@h:81/",
      "http://u%41@h/",
      "http://u\"@h/",
      "http://u@h@/",
      "http://1.2.3.4/",
      "http://h.1/",
      "http://h.0x/",
      "http://h.1./",
      "http://h./",
      "http://h../",
      "http://./",
      "http://../",
      "http://a-b.c/",
      "http://Example.org/",
      "http://xn--nxasmq6b/",
      "http://ex%41mple/",
      "http://[::1]/",
      "http://[::1]:8/",
      "http://h\\p",
      "http:///h/",
      "http:/h/",
      "http:h",
      "http:\\\\h/",
      "http:/\\h/",
      "http://h/a\\b",
      "file://h/a",
      "http://h/./a",
      "http://h/%2e/a",
      "http://h/%20a",
      "http://h/a/.",
      "http://h/a/..",
      "http://h/a/..b",
      "http://h/a.b/c.",
      "http://h//a",
      "http://h/a?b#c",
      "http://h?x",
      "http://h#f",
      "http://h/?'",
      "http://h/#`",
      "http://h/a b",
      "  http://h/ ",
      "http://h/\t a",
      "http://h/\xC3\xA9",
      "http://h/?q#f#g",
      "http://h/?#",
      "http://h/a^b",
      "ws://h/a{b}",
      "http://h/a|b",
      "http://h/?a\"b",
      "http://h/#a\"b",
      "http://h:/?",
      "http://h:8#",
      "https://user@studio.example:8443/app/0/index.html?lang=en#main",
      "sc://h/a",
      "http://h/a?b?c",
      "http://",
      "http://h/\x7F",
      "http://h/?\x01",
      "http://-/",
      "http://h:99999/",
      "ws:",
      "wss://",
      "file://localhost/a",
      "file://localhost",
      "file:///C:/a",
      "file:///C|/a",
      "file://C:/a",
      "file:///c:",
      "file:///c",
      "file://h/a",
      "file://h",
      "file://",
      "file:///",
      "file://h:8/",
      "file://u@h/",
      "FILE:///a",
      "file://LOCALHOST/a",
      "file://1.2.3.4/",
      "file://h.0x/",
      "file:///a/../b",
      "file:///a?b#c",
      "file:/a",
      "file:a",
      "file:\\\\h\\a",
      "file://h/C:",
      "file:///x/C:",
      "file:///%2e/a",
      "file://h\\a",
      "file:////a",
      "file://h?q",
      "h\ttp://h/a",
      "http://h/a\rb",
      "http://h\n/a",
      "http://h/\xFF",
      "sc:a\tb",
      "s\nc:a",
      "file:/\t/h/a",
      "sc:sd",
      "SC:sd",
      "sc:",
      "sc:a b",
      "sc:a b?c",
      "sc:a?b c",
      "sc:/a",
      "sc://h/a",
      "javascript:alert(1)",
      "mailto:x@x.com",
      "data:text/plain,a",
      "a+b-c.d:x",
      "1a:x",
      "sc:\\x",
      "sc:a?b'c#d",
      "sc:a#b c",
      "sc:a\x01",
      "sc:\xC3\xA9",
      "about:blank",
      "sc:a?#",
      "sc:?",
      "sc:#",
      "+a:x",
      "a@b:c",
      "sc:a?b\"c",
      "sc:a`b#`",
  };
  // The four bases differ in what a relative input can inherit: a segment path with a host, an
  // opaque path, a file path, and a file path with a drive letter. Inputs such as `http:h` or
  // `file:a` depend on them.
  auto base = parse("http://example.org/foo/bar");
  auto opaque_base = parse("sc:sd");
  auto file_base = parse("file:///tmp/x");
  auto drive_base = parse("file:///C:/x/y");
  ASSERT_TRUE(base && opaque_base && file_base && drive_base);
  for (std::string_view input : inputs) {
    // The elements of a braced list must share one type for the loop to deduce it, hence the cast
    // of nullptr and as_const on the bases. Each input runs five times, first without a base.
    for (const Url* with : {static_cast<const Url*>(nullptr), &std::as_const(*base), &std::as_const(*opaque_base),
                            &std::as_const(*file_base), &std::as_const(*drive_base)}) {
      auto one_pass = parse(input, with);
      auto states = parse_by_states(input, with);
      // Both results must agree on success before either is read, as the branches below take the
      // value or the error from both.
      ASSERT_EQ(one_pass.has_value(), states.has_value()) << input;
      if (one_pass) {
        // Compares the Url objects themselves; the hrefs serve just for the message.
        EXPECT_EQ(*one_pass, *states) << input << " gives " << one_pass->href() << ", not " << states->href();
      } else {
        EXPECT_EQ(one_pass.error().message, states.error().message) << input;
      }
    }
  }
}

TEST(UrlParse, ResolvesAgainstABase) {
  auto base = parse("https://studio.example/a/b/c?q#f");
  ASSERT_TRUE(base);
  // The last segment `c` is dropped before a relative path is added, so `d` lands in /a/b/. `?x`
  // keeps the path and `#g` keeps path and query, while the empty input loses just the fragment.
  // Four `..` against two remaining directories stop at the root instead of failing.
  const std::pair<const char*, const char*> cases[] = {
      {"d", "https://studio.example/a/b/d"},      {"../d", "https://studio.example/a/d"},
      {"/d", "https://studio.example/d"},         {"?x", "https://studio.example/a/b/c?x"},
      {"#g", "https://studio.example/a/b/c?q#g"}, {"//other.example/", "https://other.example/"},
      {"", "https://studio.example/a/b/c?q"},     {"../../../../d", "https://studio.example/d"},
  };
  for (const auto& [input, href] : cases) {
    auto url = parse(input, &*base);
    ASSERT_TRUE(url) << input << ": " << url.error().message;
    EXPECT_EQ(url->href(), href) << input;
  }
}

TEST(UrlParse, ParsesTheBaseGivenAsText) {
  auto url = parse_with_base("../x?y", "https://studio.example/a/b/c");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->href(), "https://studio.example/a/x?y");
  // `not a url` has no scheme and so cannot stand alone as a base. The call fails with the text
  // that parse gives for such a string.
  auto bad_base = parse_with_base("x", "not a url");
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().message, errors::relative_without_base);
}

TEST(UrlSetters, HostSettersRespectOpaquePathsAndLeaveTheUrlOnFailure) {
  auto opaque = parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  auto status = opaque->set_host("example.org");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, errors::no_host_to_set);
  // Spells the text out in bytes, with the typographic apostrophe as E2 80 99, so that an edit of
  // the constant is noticed; the comparison above would follow the edit.
  EXPECT_EQ(status.error().message, "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set");
  EXPECT_FALSE(opaque->set_hostname("example.org"));

  auto url = parse("http://example.net/path");
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->set_host("Example.ORG:8080"));
  EXPECT_EQ(url->href(), "http://example.org:8080/path");
  // The same Url is carried through the remaining steps, so each refused value is checked against
  // the last host and port that were accepted.
  EXPECT_FALSE(url->set_hostname("example.com:81"));
  EXPECT_EQ(url->href(), "http://example.org:8080/path");
  EXPECT_FALSE(url->set_host("exa mple.com"));
  EXPECT_EQ(url->href(), "http://example.org:8080/path");
}

// The host setter keeps the new host when the port that follows it fails; the hostname setter takes no port.
TEST(UrlSetters, HostSetterKeepsTheHostWhenItsPortFails) {
  struct Case {
    bool hostname_setter;
    const char* value;
    const char* host;  // the `host` getter afterwards
    bool succeeds;
  };
  // A host that parses is stored before its port is read, so `example.com:` and
  // `example.com:65536` report failure yet change the host and keep port 8080. `81junk` succeeds
  // with the digits before the first other character. Port 80 is the http default and disappears
  // from the getter. A bad or empty host fails before anything is stored.
  const Case cases[] = {
      {false, "example.com:", "example.com:8080", false},
      {false, "example.com:invalid", "example.com:8080", false},
      {false, "[::1]:invalid", "[::1]:8080", false},
      {false, "example.com:65536", "example.com:8080", false},
      {false, "example.com:81", "example.com:81", true},
      {false, "example.com:80", "example.com", true},
      {false, "example.com:81junk", "example.com:81", true},
      {false, "exa mple.com:81", "example.net:8080", false},
      {false, ":81", "example.net:8080", false},
      {true, "example.com", "example.com:8080", true},
      {true, "example.com:81", "example.net:8080", false},
      {true, "example.com:", "example.net:8080", false},
  };
  for (const Case& c : cases) {
    // Starts from a port that is not the default, so that a kept port shows in host_and_port().
    auto url = parse("http://example.net:8080/p?q");
    ASSERT_TRUE(url);
    Status status = c.hostname_setter ? url->set_hostname(c.value) : url->set_host(c.value);
    const char* setter = c.hostname_setter ? "hostname = " : "host = ";
    EXPECT_EQ(static_cast<bool>(status), c.succeeds) << setter << c.value;
    EXPECT_EQ(url->host_and_port(), c.host) << setter << c.value;
    EXPECT_EQ(url->pathname(), "/p") << setter << c.value;
    EXPECT_EQ(url->search(), "?q") << setter << c.value;
  }
}

TEST(UrlOrigin, SerialisesTupleAndOpaqueOrigins) {
  // A blob address takes the origin of the address inside it if that is https, but not if it is
  // ftp. The opaque origins serialise as the string "null".
  const std::pair<const char*, const char*> cases[] = {
      {"https://studio.example:443/x", "https://studio.example"},
      {"https://studio.example:8443/x", "https://studio.example:8443"},
      {"blob:https://studio.example/uuid", "https://studio.example"},
      {"blob:ftp://host/x", "null"},
      {"file:///etc/hosts", "null"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto url = parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(PercentEncode, EncodesExactlyTheMembersOfTheSet) {
  // The same text goes through different sets: `/` is encoded for a component but not for a path,
  // and the apostrophe for a special query but not for a plain one.
  EXPECT_EQ(percent_encode("0.1.1-beta+build 7", EncodeSet::component), "0.1.1-beta%2Bbuild%207");
  EXPECT_EQ(percent_encode("a/b?c#d", EncodeSet::component), "a%2Fb%3Fc%23d");
  EXPECT_EQ(percent_encode("a/b?c#d", EncodeSet::path), "a/b%3Fc%23d");
  EXPECT_EQ(percent_encode("a b'c", EncodeSet::special_query), "a%20b%27c");
  EXPECT_EQ(percent_encode("a b'c", EncodeSet::query), "a%20b'c");
  EXPECT_EQ(percent_encode("\xC3\xA9~", EncodeSet::form_urlencoded), "%C3%A9%7E");
  // A percent sign without two hex digits after it is left alone, so just `%41` is decoded.
  EXPECT_EQ(text::percent_decode("%41%2x%"), "A%2x%");
  // Encoding and decoding work on bytes, so a control character and a byte that is not UTF-8
  // survive the round trip.
  EXPECT_EQ(text::percent_decode(percent_encode("\x01 \xFF%", EncodeSet::component)), "\x01 \xFF%");
}

}  // namespace
}  // namespace ervo::url
