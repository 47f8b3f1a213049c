// The WebView2 transport script with the bridge script, run in a real JavaScriptCore context whose
// `chrome.webview` records what the page posts; its messages are read back with the window's own parser.
#include "backends/win32/webview2/transport_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "backends/gtk/glib_ptr.hpp"
#include "backends/win32/webview2/web_message.hpp"
#include "bridge/bridge_script.hpp"

namespace {

using ervo::backends::gtk::GObjectPtr;
namespace webview2 = ervo::backends::win32::webview2;

const std::string kKey = "rG4#b8w!Qz0[5^xk.Lm2";

// What the engine provides to every document, recorded in plain JavaScript.
constexpr char kEngine[] = R"js(
var window = globalThis;
var posted = [];
var listeners = [];
window.chrome = { webview: {
  postMessage: function (message) { posted.push(message); },
  addEventListener: function (type, listener) { if (type === 'message') listeners.push(listener); }
} };
var seed = 0;
window.crypto = { getRandomValues: function (array) {
  for (var i = 0; i < array.length; i++) array[i] = (++seed * 2654435761) >>> 0;
  return array;
} };
function Document() {}
Object.defineProperty(Document.prototype, 'domain', {
  get: function () { return this.currentDomain || 'studio.test'; },
  set: function (value) { this.currentDomain = value; },
  configurable: true, enumerable: true
});
var document = new Document();
function deliver(data) { for (var i = 0; i < listeners.length; i++) listeners[i]({ data: data }); }
var outcome = 'pending';
function watch(promise) {
  outcome = 'pending';
  promise.then(function (value) { outcome = 'resolved:' + JSON.stringify(value); },
               function (error) { outcome = 'rejected:' + error; });
}
)js";

struct Page {
  GObjectPtr<JSCContext> context = GObjectPtr<JSCContext>::adopt(jsc_context_new());

  // The order matters: the scripts find chrome.webview, crypto and window.top as they stand when
  // they run, so the engine's objects and the kind of frame must be set up first.
  explicit Page(bool top_frame) {
    run(kEngine);
    // A page is the top frame when window.top is the window itself; any other object there makes
    // it a subframe.
    run(top_frame ? "window.top = window;" : "window.top = {};");
    run(webview2::document_created_script(ervo::framework::bridge::make_bridge_script(kKey, webview2::kNativeEntry)));
  }

  // Returns the result as text, or "exception: " and the message when the script throws, so that a
  // comparison with the expected value fails and shows the error.
  std::string run(const std::string& code) {
    auto result = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), code.c_str(), -1));
    if (JSCException* exception = jsc_context_get_exception(context.get())) {
      std::string message = jsc_exception_get_message(exception);
      // Without this, the context would keep the exception and the next run() would report it
      // again.
      jsc_context_clear_exception(context.get());
      return "exception: " + message;
    }
    char* text = jsc_value_to_string(result.get());
    std::string value = text ? text : "";
    // The string belongs to the caller, so it is freed once it has been copied.
    g_free(text);
    return value;
  }

  // The n-th posted message, as the window reads it.
  std::optional<webview2::CallMessage> message(int index) {
    const std::string is_string = run("typeof posted[" + std::to_string(index) + "]");
    // Covers a message that is not a string and also an index past the last one, whose type is
    // "undefined".
    if (is_string != "string") return std::nullopt;
    // JSON keeps the message's code units exactly, lone surrogates included, on its way out of the context.
    const std::string json = run("JSON.stringify(posted[" + std::to_string(index) + "])");
    return webview2::parse_call_message(to_units(json));
  }

  // Decodes a JSON string literal to UTF-16 code units without pairing them, so that lone surrogates survive.
  static std::u16string to_units(const std::string& literal) {
    std::u16string units;
    // Starts at 1 and stops before the last character, which leaves out the quotes around the
    // literal.
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
      if (literal[i] == '\\') {
        const char escape = literal[++i];
        switch (escape) {
          case 'n':
            units.push_back(u'\n');
            break;
          case 't':
            units.push_back(u'\t');
            break;
          case 'r':
            units.push_back(u'\r');
            break;
          case 'b':
            units.push_back(u'\b');
            break;
          case 'f':
            units.push_back(u'\f');
            break;
          case 'u':
            units.push_back(static_cast<char16_t>(std::stoul(literal.substr(i + 1, 4), nullptr, 16)));
            // Moves to the last of the four digits; the loop's own step then goes past it.
            i += 4;
            break;
          // What is left are escapes that stand for themselves, such as the quote and the
          // backslash.
          default:
            units.push_back(static_cast<char16_t>(escape));
        }
        continue;
      }
      // UTF-8 of the rest (JSC writes non-ASCII characters as they are).
      const auto lead = static_cast<unsigned char>(literal[i]);
      char32_t code_point = lead;
      int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
      // Keeps the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for one, two and three
      // following bytes. For C3 A9 the lead gives 3, and the next step makes (3 << 6) | 0x29 =
      // 0xE9, é.
      if (extra > 0) code_point = lead & (0x3F >> extra);
      for (; extra > 0; --extra) code_point = (code_point << 6) | (static_cast<unsigned char>(literal[++i]) & 0x3F);
      if (code_point >= 0x10000) {
        // Above U+FFFF a character takes two units. U+1F600 less 0x10000 is 0xF600; its upper part
        // 0x3D gives 0xD83D and its lower ten bits 0x200 give 0xDE00.
        units.push_back(static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(code_point));
      }
    }
    return units;
  }
};

TEST(TransportScript, ACallIsPostedAsHeaderAndUnparsedPayloadThatTheWindowReads) {
  Page page(true);
  page.run("watch(window.__ERVO__.invoke('bench_report', {data: 'first-paint 812'}))");
  ASSERT_EQ(page.run("posted.length"), "1");
  const auto call = page.message(0);
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->has_invoke_key);
  EXPECT_EQ(call->invoke_key, kKey);
  EXPECT_EQ(call->command, "bench_report");
  // Ids start at 1 in each document, which the reply tests rely on when they answer call 1.
  EXPECT_EQ(call->id, 1u);
  EXPECT_FALSE(call->document.empty());
  EXPECT_EQ(call->payload.form(), ervo::framework::bridge::CallPayload::Form::json_text);
  EXPECT_EQ(call->payload.bytes(), R"({"data":"first-paint 812"})");
  EXPECT_EQ(page.run("typeof window.__ervoPageBridgePost"), "undefined") << "the native entry must be gone";
}

TEST(TransportScript, RawBytesIncludingZeroSurviveTheTrip) {
  Page page(true);
  page.run("watch(window.__ERVO__.invoke('bench_report', new Uint8Array([0, 1, 127, 128, 255, 0])))");
  const auto call = page.message(0);
  ASSERT_TRUE(call.has_value());
  ASSERT_EQ(call->payload.form(), ervo::framework::bridge::CallPayload::Form::raw_bytes);
  // The length is given because the literal holds zero bytes; without it the view would end before
  // the first one and be empty.
  EXPECT_EQ(call->payload.bytes(), std::string_view("\x00\x01\x7f\x80\xff\x00", 6));
  // Looks at the message as posted, before any parsing: the zero bytes must travel in some form
  // that has no U+0000 in it.
  EXPECT_EQ(page.run("posted[0].indexOf('\\u0000')"), "-1") << "the engine's strings end at U+0000";
}

TEST(TransportScript, ALoneSurrogateInTheNameArrivesAsTheReplacementCharacter) {
  Page page(true);
  page.run("watch(window.__ERVO__.invoke('bench_report\\ud800', {data: 'x'}))");
  const auto call = page.message(0);
  ASSERT_TRUE(call.has_value());
  // EF BF BD is U+FFFD in UTF-8. message() carries lone surrogates out of the context unchanged,
  // so the replacement is not made by the test's own decoding.
  EXPECT_EQ(call->command, "bench_report\xEF\xBF\xBD");
}

struct ReplyCase {
  const char* name;
  // Whether the reply names the document that made the call or a different one.
  bool same_document;
  std::uint64_t id;
  ervo::framework::CommandResult result;
  // What `outcome` must read after the reply; "pending" means that the reply was ignored.
  const char* outcome;
};

class TransportReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TransportReplyTest, SettlesOnlyTheCallOfItsOwnDocument) {
  Page page(true);
  page.run("watch(window.__ERVO__.invoke('bench_report', {data: 'x'}))");
  const auto call = page.message(0);
  ASSERT_TRUE(call.has_value());
  const std::string document = GetParam().same_document ? call->document : call->document + "-other";
  // The reply goes into the script unquoted, so the listeners receive it as a JavaScript value and
  // not as a string.
  page.run("deliver(" + webview2::reply_message(document, GetParam().id, GetParam().result) + ")");
  EXPECT_EQ(page.run("outcome"), GetParam().outcome);
}

// The two pending cases each get one part wrong: the right id with another document, and the right
// document with an id it never used. A success without a value resolves to null. The object comes
// back with "n" before "title" because nlohmann::json sorts its keys.
INSTANTIATE_TEST_SUITE_P(Replies, TransportReplyTest,
                         ::testing::Values(ReplyCase{"Success", true, 1, {}, "resolved:null"},
                                           ReplyCase{"SuccessWithAValue", true, 1,
                                                     nlohmann::json{{"title", "ERVO \u00e9"}, {"n", {1, 2.5, nullptr}}},
                                                     "resolved:{\"n\":[1,2.5,null],\"title\":\"ERVO \u00e9\"}"},
                                           ReplyCase{"Failure", true, 1,
                                                     std::unexpected("Command x not allowed by ACL"),
                                                     "rejected:Command x not allowed by ACL"},
                                           ReplyCase{"AnotherDocument", false, 1, {}, "pending"},
                                           ReplyCase{"AnotherCall", true, 2, {}, "pending"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(TransportScript, ACallIsSettledOnceWhateverRepliesFollow) {
  Page page(true);
  page.run("watch(window.__ERVO__.invoke('bench_report', {data: 'x'}))");
  const auto call = page.message(0);
  ASSERT_TRUE(call.has_value());
  page.run("deliver(" + webview2::reply_message(call->document, 1, std::unexpected("first")) + ")");
  // Overwrites the recorded rejection, so that a promise handler running again for the second
  // reply would replace the mark.
  page.run("outcome = 'after'");
  page.run("deliver(" + webview2::reply_message(call->document, 1, {}) + ")");
  EXPECT_EQ(page.run("outcome"), "after");
}

TEST(TransportScript, ASubframeGetsNeitherTheBridgeNorTheEntry) {
  Page frame(false);
  EXPECT_EQ(frame.run("typeof window.__ERVO__"), "undefined");
  EXPECT_EQ(frame.run("typeof window.__ervoPageBridgePost"), "undefined");
  // No listener either, so messages delivered to a subframe reach no script there.
  EXPECT_EQ(frame.run("listeners.length"), "0");
}

TEST(TransportScript, PageHooksInstalledLaterCannotSeeTheKey) {
  Page page(true);
  // The scripts have already run when these hooks go in, so they must rely on what they captured
  // earlier. The hooks cover the ways a key could pass through page code: assignment to a `key`
  // property, toJSON, JSON.stringify, string concat and postMessage. Each one records what it sees
  // in `leaked`.
  page.run(R"js(
    var leaked = [];
    Object.defineProperty(Object.prototype, 'key', { set: function (v) { leaked.push(String(v)); }, configurable: true });
    Object.prototype.toJSON = function () {
      for (var name in this) leaked.push(name + '=' + String(this[name]));
      return this;
    };
    var realStringify = JSON.stringify;
    JSON.stringify = function (v) { leaked.push(realStringify(v)); return realStringify(v); };
    String.prototype.concat = function () { leaked.push(String(this)); return ''; };
    window.chrome.webview.postMessage = function (m) { leaked.push(String(m)); };
    window.__ERVO__.invoke('bench_report', {data: 'x'});
  )js");
  // The engine's postMessage fills `posted`, while the page's replacement fills only `leaked`, so
  // a count of 1 shows which of them was called.
  EXPECT_EQ(page.run("posted.length"), "1") << "the captured postMessage is used, not the page's";
  const std::string leaked = page.run("leaked.join('|')");
  // The key has no quote or backslash, so it would read the same inside JSON text and a plain
  // search finds it there too.
  EXPECT_EQ(leaked.find(kKey), std::string::npos) << leaked;
}

class DocumentDomainTest : public ::testing::TestWithParam<bool> {};

TEST_P(DocumentDomainTest, SettingDocumentDomainChangesNothingInAnyFrame) {
  Page page(GetParam());
  EXPECT_EQ(page.run("document.domain = 'test'; document.domain"), "studio.test");
  EXPECT_EQ(page.run("Object.getOwnPropertyDescriptor(Document.prototype, 'domain').configurable"), "false");
}

// Runs for the top frame and for a subframe: unlike the bridge, this part of the script must take
// effect in both.
INSTANTIATE_TEST_SUITE_P(Frames, DocumentDomainTest, ::testing::Values(true, false));

struct Utf16Case {
  std::u16string units;
  std::string utf8;
};

TEST(Utf16ToUtf8, LoneSurrogatesBecomeReplacementCharactersAndPairsStayWhole) {
  const Utf16Case cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string{0xD800}, "\xEF\xBF\xBD"},
      {std::u16string{u'x', 0xDC00, u'y'}, "x\xEF\xBF\xBDy"},
      {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a pair in the wrong order is two lone ones
      {std::u16string{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& [units, utf8] : cases) EXPECT_EQ(webview2::utf16_to_utf8(units), utf8);
}

}  // namespace
