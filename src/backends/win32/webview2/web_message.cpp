/*
 * Turns the page bridge's web messages into call records and builds the JSON text of the replies.
 * An incoming string is split at its first line feed: the part before it is converted to UTF-8,
 * parsed and checked as a header, and the part after it becomes the payload, either decoded to raw
 * bytes or converted to UTF-8 text. Any mismatch on the way gives an empty result instead of an
 * error. The functions keep no state between calls, so a reply is tied to its call only by the
 * document identifier and number passed in.
 */
#include "backends/win32/webview2/web_message.hpp"

#include <nlohmann/json.hpp>

namespace ervo::backends::win32::webview2 {
namespace {

// Numbers above 2^53 cannot come from the script's counter without losing precision.
constexpr std::uint64_t kLargestCallId = 9007199254740991ULL;

// Null means absent or of another type, so callers need a single check. The pointer refers into
// `object`, which must outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* name, nlohmann::json::value_t type) {
  const auto found = object.find(name);
  if (found == object.end()) return nullptr;
  // Integers that JSON writes without a sign are unsigned; a negative or fractional id is no id.
  if (type == nlohmann::json::value_t::number_unsigned) return found->is_number_unsigned() ? &*found : nullptr;
  return found->type() == type ? &*found : nullptr;
}

// Does no range check: the caller passes a code point up to U+10FFFF that is not a surrogate. For
// example, U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The script's raw bytes: one code unit per byte, U+0100 + the byte. Anything else was not sent by the script.
std::optional<framework::RawBody> bytes_of(std::u16string_view units) {
  framework::RawBody bytes;
  bytes.reserve(units.size());
  for (const char16_t unit : units) {
    // U+0100 gives byte 0 and U+0141 gives 0x41; one unit outside U+0100 to U+01FF rejects the
    // whole payload.
    if (unit < kFirstByteUnit || unit > kFirstByteUnit + 0xFF) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(unit - kFirstByteUnit));
  }
  return bytes;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // increment below skips the low half, which would otherwise be read again as a lone
      // surrogate.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::optional<CallMessage> parse_call_message(std::u16string_view message) {
  using Type = nlohmann::json::value_t;
  // Only the first line feed separates, so the payload may contain more of them.
  const auto end_of_header = message.find(u'\n');
  if (end_of_header == std::u16string_view::npos) return std::nullopt;
  // With exceptions turned off, malformed JSON yields a discarded value, which the object check
  // below rejects.
  const nlohmann::json header = nlohmann::json::parse(utf16_to_utf8(message.substr(0, end_of_header)), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  const auto* kind = member(header, "kind", Type::string);
  const auto* document = member(header, "document", Type::string);
  const auto* id = member(header, "id", Type::number_unsigned);
  const auto* has_key = member(header, "hasKey", Type::boolean);
  const auto* key = member(header, "key", Type::string);
  const auto* command = member(header, "command", Type::string);
  const auto* bytes = member(header, "bytes", Type::boolean);
  // The key must be present as a string even when hasKey is false.
  if (!kind || kind->get_ref<const std::string&>() != "ervo-call" || !document || !id || !has_key || !key || !command ||
      !bytes) {
    return std::nullopt;
  }
  CallMessage call;
  call.id = id->get<std::uint64_t>();
  if (call.id == 0 || call.id > kLargestCallId) return std::nullopt;
  call.document = document->get<std::string>();
  call.has_invoke_key = has_key->get<bool>();
  call.invoke_key = key->get<std::string>();
  call.command = command->get<std::string>();

  // When the line feed is the last unit, this is an empty view, not an error.
  const std::u16string_view payload = message.substr(end_of_header + 1);
  if (bytes->get<bool>()) {
    auto raw = bytes_of(payload);
    if (!raw) return std::nullopt;
    call.payload = framework::bridge::CallPayload::raw_bytes(std::move(*raw));
  } else {
    // The text is not checked as JSON here, so a malformed payload still produces a call.
    call.payload = framework::bridge::CallPayload::json_text(utf16_to_utf8(payload));
  }
  return call;
}

std::string reply_message(std::string_view document, std::uint64_t id, const framework::CommandResult& result) {
  nlohmann::json reply = {
      {"kind", "ervo-reply"}, {"document", std::string(document)}, {"id", id}, {"ok", result.has_value()}};
  if (result) {
    reply["value"] = *result;
  } else {
    reply["message"] = result.error();
  }
  // A message is the gate's or a command's text and should be UTF-8; repair it rather than fail the reply.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ervo::backends::win32::webview2
