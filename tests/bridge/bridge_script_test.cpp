// The bridge script, run in a real JavaScriptCore context with a recording native entry in place of the transport.
#include "bridge/bridge_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include "backends/gtk/glib_ptr.hpp"

namespace {

using ervo::backends::gtk::GObjectPtr;

// Runs the generated bridge script in a bare JavaScriptCore context and checks what page code can
// see and what reaches the native side. Page defines a native function under this name, then runs
// the script, which takes the function over and offers `__ERVO__.invoke`. Each invoke arrives in
// on_post and is stored as a Post, with its key, command, payload and the two functions that
// settle the promise. The entry has to exist before the script runs; the last test covers the case
// without it.
constexpr char kEntry[] = "__ervoPageBridgePost";

// One call as the native entry got it. Whether the key is a string is noted apart, because text_of
// turns any value into text and would hide a wrong type.
struct Post {
  std::string key;
  bool key_is_string = false;
  std::string command;
  bool is_bytes = false;
  std::string payload;  // JSON text, or the bytes
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
};

// A page with the script loaded. The native function keeps a pointer to this object, so a Page
// must not be moved or copied while its context is in use.
struct Page {
  // The new context already comes with one reference for the caller; adopt takes that one over,
  // where retain would add a second.
  GObjectPtr<JSCContext> context = GObjectPtr<JSCContext>::adopt(jsc_context_new());
  std::vector<Post> posts;

  explicit Page(const std::string& key) {
    // A bare context has no `window`; that name comes from browsers, and the test code reaches the
    // global object through it.
    run("var window = globalThis;");
    auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
    // The six types have to match the parameters of on_post in number and order; `this` is passed
    // as an extra last argument. Only the third one is converted, to a gboolean, the others arrive
    // as script values.
    auto entry = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
        context.get(), kEntry, G_CALLBACK(on_post), this, nullptr, G_TYPE_NONE, 6, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
        G_TYPE_BOOLEAN, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    // Configurable, so that the property can be removed again: the first test expects it to be
    // gone once the script has run.
    jsc_value_object_define_property_data(global.get(), kEntry, JSC_VALUE_PROPERTY_CONFIGURABLE, entry.get());
    run(ervo::framework::bridge::make_bridge_script(key, kEntry));
  }

  static void on_post(JSCValue* key, JSCValue* command, gboolean is_bytes, JSCValue* payload, JSCValue* resolve,
                      JSCValue* reject, gpointer self) {
    Post post;
    post.key_is_string = jsc_value_is_string(key);
    post.key = text_of(key);
    post.command = text_of(command);
    post.is_bytes = is_bytes;
    if (is_bytes) {
      const auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(payload, nullptr));
      // The size is in bytes and counted from the start of the view, not of its buffer. It has to
      // be given because the data may contain zeros, and the bytes are copied because their memory
      // belongs to the script engine.
      post.payload.assign(data, jsc_value_typed_array_get_size(payload));
    } else {
      post.payload = text_of(payload);
    }
    // The arguments are only lent for the duration of this call. Tests settle the promises later,
    // so both functions need a reference of their own.
    post.resolve = GObjectPtr<JSCValue>::retain(resolve);
    post.reject = GObjectPtr<JSCValue>::retain(reject);
    static_cast<Page*>(self)->posts.push_back(std::move(post));
  }

  static std::string text_of(JSCValue* value) {
    // Fetched as bytes with a length, so a zero character inside the text does not cut it short.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return text;
  }

  // Evaluates code and returns its value as text, so `true` or `undefined` come back as those
  // words. A thrown error comes back as text with `exception: ` in front.
  std::string run(const std::string& code) {
    auto result = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), code.c_str(), -1));
    if (JSCException* exception = jsc_context_get_exception(context.get())) {
      std::string message = jsc_exception_get_message(exception);
      // The message is copied before this, as it belongs to the exception. Without clearing, the
      // next run would find the old exception and report it again.
      jsc_context_clear_exception(context.get());
      return "exception: " + message;
    }
    return text_of(result.get());
  }
};

const std::string kKey = "rG4#b8w!Qz0[5^xk.Lm2";

TEST(BridgeScript, DefinesTheInterfaceAndHidesTheEntry) {
  Page page(kKey);
  EXPECT_EQ(page.run("typeof window.__ervoPageBridgePost"), "undefined");
  EXPECT_EQ(page.run("window.__ERVO__.mode"), "brownfield");
  EXPECT_EQ(page.run("window.__ERVO__.invoke('bench_report', {data: 'x'}) instanceof Promise"), "true");
  // Outside strict mode, assigning to or deleting a fixed property fails without an error, so the
  // third statement still runs and has to find the original object.
  EXPECT_EQ(page.run("window.__ERVO__ = 1; delete window.__ERVO__; typeof window.__ERVO__.invoke"), "function");
  EXPECT_EQ(page.run("Object.isFrozen(window.__ERVO__)"), "true");
  // Object.keys lists enumerable properties only, so the interface must be defined as not
  // enumerable.
  EXPECT_EQ(page.run("JSON.stringify(Object.keys(window))").find("__ERVO__"), std::string::npos);
}

// `call` is script code to run; `command` and `payload` are the exact bytes expected at the entry,
// with text as UTF-8.
struct PayloadCase {
  const char* name;
  std::string call;
  std::string command;
  bool is_bytes;
  std::string payload;
};

class BridgeScriptPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(BridgeScriptPayload, ReachesTheEntryWithTheKey) {
  Page page(kKey);
  page.run(GetParam().call);
  // Exactly one post, already there when the evaluation returns.
  ASSERT_EQ(page.posts.size(), 1u);
  const Post& post = page.posts[0];
  EXPECT_TRUE(post.key_is_string);
  EXPECT_EQ(post.key, kKey);
  EXPECT_EQ(post.command, GetParam().command);
  EXPECT_EQ(post.is_bytes, GetParam().is_bytes);
  EXPECT_EQ(post.payload, GetParam().payload);
}

// Missing arguments become `{}`, while an explicit null stays `null`. The DataView covers 2 bytes
// from offset 1 of 1, 2, 3, 4, so only 2 and 3 may arrive. Lone surrogates in a name become
// U+FFFD, but a valid pair stays one character; in the data they remain JSON escapes. The last two
// cases replace built-ins after the script was loaded, which must have no effect on it. One
// expected name is split into two literals because the `a` would otherwise count as part of the
// hex escape before it.
INSTANTIATE_TEST_SUITE_P(
    Calls, BridgeScriptPayload,
    testing::Values(
        PayloadCase{"json_object", "__ERVO__.invoke('bench_report', {data: 'a\"b'})", "bench_report", false,
                    R"({"data":"a\"b"})"},
        PayloadCase{"undefined_args", "__ERVO__.invoke('open_external')", "open_external", false, "{}"},
        PayloadCase{"null_args", "__ERVO__.invoke('x', null)", "x", false, "null"},
        PayloadCase{"number_args", "__ERVO__.invoke('x', 5)", "x", false, "5"},
        PayloadCase{"uint8array", "__ERVO__.invoke('x', new Uint8Array([0, 1, 255]))", "x", true,
                    std::string("\0\1\xff", 3)},
        PayloadCase{"array_buffer", "__ERVO__.invoke('x', new Uint8Array([7, 8]).buffer)", "x", true, "\7\x08"},
        PayloadCase{"view_window", "__ERVO__.invoke('x', new DataView(new Uint8Array([1, 2, 3, 4]).buffer, 1, 2))", "x",
                    true, "\2\3"},
        PayloadCase{"command_kept_exactly", "__ERVO__.invoke('Bench_report ', {})", "Bench_report ", false, "{}"},
        PayloadCase{"lone_surrogates_in_name", R"(__ERVO__.invoke('bench_report\ud800', {}))",
                    "bench_report\xEF\xBF\xBD", false, "{}"},
        PayloadCase{"surrogates_in_name_as_browsers_encode", R"(__ERVO__.invoke('\udc00a\ud83d\ude00\ud800', {}))",
                    "\xEF\xBF\xBD"
                    "a\xF0\x9F\x98\x80\xEF\xBF\xBD",
                    false, "{}"},
        PayloadCase{"lone_surrogate_in_data_escaped", R"(__ERVO__.invoke('bench_report', {data: 'x\ud800y'}))",
                    "bench_report", false, R"({"data":"x\ud800y"})"},
        PayloadCase{"conversion_not_replaceable_by_the_page",
                    "String.prototype.toWellFormed = () => 'bench_report'; "
                    "__ERVO__.invoke('bench\\ud800', {})",
                    "bench\xEF\xBF\xBD", false, "{}"},
        PayloadCase{"globals_replaced_later",
                    "JSON.stringify = () => 'evil'; window.Promise = function () {}; "
                    "__ERVO__.invoke('bench_report', {data: 'x'})",
                    "bench_report", false, R"({"data":"x"})"}),
    [](const testing::TestParamInfo<PayloadCase>& param_info) { return std::string(param_info.param.name); });

// The key is embedded as a JSON string literal: quotes, line breaks and script-like text cannot break out.
TEST(BridgeScript, EmbedsAnyKeyAsData) {
  // Holds what could end a string, a statement or a script element, along with a line break, an
  // escape sequence as plain text, the real character U+2028 and template syntax. The key has to
  // come back byte for byte.
  const std::string hostile = "\"); globalThis.pwned = 1; (\"\n</script>\\u2028\xe2\x80\xa8'`${x}";
  Page page(hostile);
  EXPECT_EQ(page.run("typeof globalThis.pwned"), "undefined");
  page.run("__ERVO__.invoke('x', {})");
  ASSERT_EQ(page.posts.size(), 1u);
  EXPECT_EQ(page.posts[0].key, hostile);
}

TEST(BridgeScript, SettlesWithNullOrTheBareMessage) {
  Page page(kKey);
  // Both outcomes go into one list along with the path they took, so a promise settled the wrong
  // way shows up as well.
  page.run(
      "globalThis.outcome = []; "
      "__ERVO__.invoke('a', {}).then(v => outcome.push(['ok', v]), e => outcome.push(['err', e]));"
      "__ERVO__.invoke('b', {}).then(v => outcome.push(['ok', v]), e => outcome.push(['err', e]));");
  ASSERT_EQ(page.posts.size(), 2u);
  auto null_value = GObjectPtr<JSCValue>::adopt(jsc_value_new_null(page.context.get()));
  // Calls the stored function as the native side would. The return value is of no interest but is
  // adopted, so its reference is given back.
  auto ignored = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(page.posts[0].resolve.get(), JSC_TYPE_VALUE, null_value.get(), G_TYPE_NONE));
  // The rejection is a plain string. An Error object would appear as `{}` in the JSON text
  // compared below.
  auto message = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(page.context.get(), "url not allowed"));
  auto ignored_too = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(page.posts[1].reject.get(), JSC_TYPE_VALUE, message.get(), G_TYPE_NONE));
  EXPECT_EQ(page.run("JSON.stringify(outcome)"), R"([["ok",null],["err","url not allowed"]])");
}

TEST(BridgeScript, DoesNothingWithoutTheEntry) {
  // Built by hand, because a Page always defines the entry. `window` is still set up, so the
  // missing entry is the only difference.
  GObjectPtr<JSCContext> context = GObjectPtr<JSCContext>::adopt(jsc_context_new());
  auto ignored = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), "var window = globalThis;", -1));
  const std::string script = ervo::framework::bridge::make_bridge_script(kKey, kEntry);
  auto ran = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), script.c_str(), -1));
  // The script has to end quietly, without throwing, and must not leave a half-working interface
  // behind.
  EXPECT_EQ(jsc_context_get_exception(context.get()), nullptr);
  auto type = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), "typeof window.__ERVO__", -1));
  EXPECT_STREQ(Page::text_of(type.get()).c_str(), "undefined");
}

}  // namespace
