// The payload of an admitted call made well-formed and parsed: lone surrogates and ill-formed UTF-8 become U+FFFD,
// as browsers convert text to UTF-8; everything else is left exactly as the page sent it.
#include "bridge/call_payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ervo::framework::CallArguments;
using ervo::framework::RawBody;
using ervo::framework::bridge::CallPayload;
using ervo::framework::bridge::parse_call_arguments;
using ervo::framework::bridge::well_formed_json_text;

// One rewrite case: the JSON text as the page sent it and the exact bytes expected back. `name`
// becomes the test's suffix, so it must be unique in the list and hold only ASCII letters, digits
// and underscores, or GoogleTest rejects it.
struct TextCase {
  const char* name;
  std::string json;
  std::string well_formed;
};

class WellFormedJsonText : public testing::TestWithParam<TextCase> {};

TEST_P(WellFormedJsonText, ReplacesOnlyLoneSurrogatesAndIllFormedBytes) {
  // An exact-size copy, so that a read past the end shows under AddressSanitizer.
  const std::string input = GetParam().json;
  EXPECT_EQ(well_formed_json_text(std::string_view(input.data(), input.size())), GetParam().well_formed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WellFormedJsonText,
    testing::Values(TextCase{"lone_high", R"("x\ud800y")", R"("x\uFFFDy")"},
                    TextCase{"lone_low", R"("x\uDC00y")", R"("x\uFFFDy")"},
                    TextCase{"pair_kept", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
                    TextCase{"reversed_pair", R"("\ude00\ud83d")", R"("\uFFFD\uFFFD")"},
                    TextCase{"two_highs_then_low", R"("\ud800\ud83d\ude00")", R"("\uFFFD\ud83d\ude00")"},
                    TextCase{"high_then_ordinary_escape", R"("\ud800\u0041")", R"("\uFFFD\u0041")"},
                    TextCase{"high_at_end_of_text", R"(\ud800)", R"(\uFFFD)"},
                    TextCase{"escaped_backslash_not_an_escape", R"("\\ud800")", R"("\\ud800")"},
                    TextCase{"escaped_backslash_before_low", R"("\ud800\\udc00")", R"("\uFFFD\\udc00")"},
                    TextCase{"short_escape_left_for_the_parser", R"("\ud80")", R"("\ud80")"},
                    TextCase{"trailing_backslash", "\"\\", "\"\\"},
                    TextCase{"ill_formed_utf8", "\"a\xED\xA0\x80z\xC3\"",
                             "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\""},
                    TextCase{"utf8_kept", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
                    TextCase{"in_keys_too", R"({"d\udfffa":1})", R"({"d\uFFFDa":1})"}),
    [](const testing::TestParamInfo<TextCase>& param_info) { return std::string(param_info.param.name); });

struct ParseCase {
  const char* name;
  std::string json;
  nlohmann::json arguments;
};

class ParseCallArguments : public testing::TestWithParam<ParseCase> {};

// Text must come out as the JSON alternative, never as a RawBody. The assertion on the alternative
// stops the test first, because std::get on the wrong one throws.
TEST_P(ParseCallArguments, GivesTheValueTheCommandsSee) {
  const CallArguments arguments = parse_call_arguments(CallPayload::json_text(GetParam().json));
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(arguments));
  EXPECT_EQ(std::get<nlohmann::json>(arguments), GetParam().arguments);
}

// Text that does not parse gives JSON null, not an exception or an error answer. `{} x` counts as
// such text too: the valid object at its start is not kept once something follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCallArguments,
    testing::Values(ParseCase{"lone_surrogate_in_data", R"({"data":"x\ud800y"})", {{"data", "x\xEF\xBF\xBDy"}}},
                    ParseCase{"pair_in_data", R"({"data":"\ud83d\ude00"})", {{"data", "\xF0\x9F\x98\x80"}}},
                    ParseCase{"not_json", "undefined", nullptr}, ParseCase{"empty", "", nullptr},
                    ParseCase{"trailing_garbage", "{} x", nullptr}),
    [](const testing::TestParamInfo<ParseCase>& param_info) { return std::string(param_info.param.name); });

TEST(CallPayload, KeepsRawBytesAndBorrowedBuffersAsTheyAre) {
  // These three bytes are the ones the text cases replace with U+FFFD; as a raw body they come
  // back unchanged. The parentheses around RawBody below keep the macro from splitting its
  // argument at the commas.
  const CallArguments raw = parse_call_arguments(CallPayload::raw_bytes({0xED, 0xA0, 0x80}));
  EXPECT_EQ(std::get<RawBody>(raw), (RawBody{0xED, 0xA0, 0x80}));

  auto buffer = std::make_shared<std::string>(R"({"data":"b"})");
  // The view says which bytes to read and the shared pointer says who owns them, so the payload
  // needs both.
  const CallPayload borrowed = CallPayload::borrowed(CallPayload::Form::json_text, *buffer, buffer);
  EXPECT_EQ(borrowed.bytes().data(), buffer->data());  // no copy
  std::weak_ptr<std::string> watch = buffer;
  buffer.reset();
  EXPECT_FALSE(watch.expired());  // the payload keeps the buffer alive
  // By now the test's own pointer is gone, so this parse reads a buffer held by the payload alone.
  EXPECT_EQ(std::get<nlohmann::json>(parse_call_arguments(borrowed)), (nlohmann::json{{"data", "b"}}));
}

}  // namespace
