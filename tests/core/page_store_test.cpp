// The page store's lookup order on the local origin, and the exact bytes of the shipped fallback page.
#include "core/page_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/embedded_resources.hpp"
#include "framework/local_origin.hpp"

namespace ervo::test_store {
// A store generated from tests/support/fixtures/store by the same build tool as the shipped one.
PageStoreDescriptor embedded_page_store();
}  // namespace ervo::test_store

namespace ervo {
namespace {

// Copies byte for byte, embedded NULs and invalid UTF-8 included, so comparing the strings
// compares the exact bytes.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

const char kFallbackPage[] =
    "<!doctype html><html lang=\"vi\"><meta charset=\"utf-8\"><title>ERVO Studio</title>\n"
    "<body style=\"background:#07070b;color:#eee;font:16px system-ui;display:grid;place-items:center;height:100vh;"
    "margin:0\">\n"
    "<p>ERVO Studio \u0111ang k\u1EBFt n\u1ED1i\u2026 N\u1EBFu trang kh\u00F4ng m\u1EDF, h\u00E3y ki\u1EC3m tra "
    "m\u1EA1ng (ho\u1EB7c server th\u1EED \u1EDF localhost:8080).</p></body></html>\n";

// The rows fix the order: the path itself, then with ".html", then with "/index.html", and last
// "/index.html" of the root. "/docs/" loses its trailing slash, finds neither "/docs" nor
// "/docs.html", and ends at "/docs/index.html". "/%2F" decodes to slashes only and so comes out at
// the root page.
TEST(LocalOrigin, LookupOrderPicksTheFirstHit) {
  const PageStore store(test_store::embedded_page_store());
  const struct {
    const char* path;
    const char* key;
    const char* body;
  } cases[] = {
      {"", "/index.html", "root"},
      {"/", "/index.html", "root"},
      {"/index.html", "/index.html", "root"},
      {"/index", "/index.html", "root"},
      {"/index/", "/index.html", "root"},
      {"/about", "/about.html", "about"},
      {"/about/", "/about.html", "about"},
      {"/report", "/report", "report plain"},  // the path itself before path + ".html"
      {"/report.html", "/report.html", "report html"},
      {"/guide", "/guide.html", "guide html"},  // path + ".html" before path + "/index.html"
      {"/guide/index.html", "/guide/index.html", "guide index"},
      {"/docs", "/docs/index.html", "docs index"},
      {"/docs/", "/docs/index.html", "docs index"},
      {"/no/such/page", "/index.html", "root"},
      {"/%61bout", "/about.html", "about"},  // percent-decoded before the lookup
      {"/caf%C3%A9", "/caf\xC3\xA9.html", "cafe"},
      {"/caf%E9", "/index.html", "root"},  // invalid UTF-8 still reaches the fallback
      {"//about", "/about.html", "about"},
      {"/./about", "/about.html", "about"},
      {"/%2F", "/index.html", "root"},
  };
  for (const auto& c : cases) {
    auto page = resolve_local_path(store, c.path);
    ASSERT_TRUE(page.has_value()) << c.path;
    // The key is compared as well as the body, so a hit on the wrong entry shows even if two pages
    // had the same content.
    EXPECT_EQ(page->key, c.key) << c.path;
    EXPECT_EQ(as_text(page->bytes), c.body) << c.path;
  }
}

TEST(LocalOrigin, StoreWithoutAnIndexAnswersNothingForUnknownPaths) {
  // Without entries even the last candidate, "/index.html", is missing, so the result is no value
  // and not an empty page.
  const PageStore empty;
  EXPECT_FALSE(resolve_local_path(empty, "/").has_value());
  EXPECT_FALSE(framework::answer_local_request(empty, "/x").has_value());
}

TEST(LocalOrigin, LookupOfAnAbsentKeyGivesNothingAndCorruptDataIsNotAPage) {
  const PageStore store(test_store::embedded_page_store());
  EXPECT_FALSE(store.lookup("/absent.html").has_value());
  EXPECT_FALSE(store.lookup("index.html").has_value());  // keys begin with "/"

  // These bytes do not decompress. The key does exist in this store, so the empty result below
  // must come from the data and not from a missed key.
  const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  const PageStoreEntry entries[] = {{"/index.html", garbage}};
  const PageStore broken(PageStoreDescriptor{entries});
  EXPECT_FALSE(broken.lookup("/index.html").has_value());
}

TEST(FallbackPage, IsTheOnlyEntryAndByteExact) {
  const PageStore store(config::embedded_page_store());
  // The size must be settled before element 0 is read below.
  ASSERT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(store.entries()[0].key, "/index.html");
  auto bytes = store.lookup("/index.html");
  ASSERT_TRUE(bytes.has_value());
  // lookup returns the decompressed page, so this compares the bytes that are served, down to the
  // final line break.
  EXPECT_EQ(as_text(*bytes), kFallbackPage);
  // Stored compressed: the table holds fewer bytes than the page.
  EXPECT_LT(store.entries()[0].compressed.size(), bytes->size());
}

// With a single stored page every path ends at the fallback, including one whose decoded bytes are
// invalid UTF-8. "/a?b" is handed over with its "?" and also finds no entry of its own, so it gets
// the same page.
TEST(FallbackPage, EveryPathOfTheLocalOriginAnswersItAsHtml) {
  const PageStore store(config::embedded_page_store());
  for (const char* path :
       {"", "/", "/index.html", "/index", "/index/", "/no/such/page", "/%E2%80%A6", "/%FF%FE/x", "/a?b"}) {
    auto response = framework::answer_local_request(store, path);
    ASSERT_TRUE(response.has_value()) << path;
    EXPECT_EQ(response->content_type, "text/html") << path;
    EXPECT_EQ(as_text(response->body), kFallbackPage) << path;
  }
}

TEST(FallbackPage, HtmlIsRepairedToUtf8OtherTypesPassUnchanged) {
  // A stored page with invalid UTF-8 reaches the webview repaired; other content is passed on as it is.
  const PageStore store(test_store::embedded_page_store());
  // "/latin" is reported as HTML, and its last byte, which is not valid UTF-8, arrives as the
  // replacement character, encoded as EF BF BD.
  auto latin = framework::answer_local_request(store, "/latin");
  ASSERT_TRUE(latin.has_value());
  EXPECT_EQ(latin->content_type, "text/html");
  EXPECT_EQ(as_text(latin->body), "caf\xEF\xBF\xBD");

  // This key has no extension, so its type is the generic binary one and the body skips the UTF-8
  // repair.
  auto report = framework::answer_local_request(store, "/report");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->content_type, "application/octet-stream");
  EXPECT_EQ(as_text(report->body), "report plain");
  // The type is derived from the extension of the key alone; none of these three keys is looked up
  // in a store.
  EXPECT_EQ(content_type_for_key("/a.html"), "text/html");
  EXPECT_EQ(content_type_for_key("/a.js"), "text/javascript");
  EXPECT_EQ(content_type_for_key("/a.css"), "text/css");
}

}  // namespace
}  // namespace ervo
