#include "platform/windows/webview2/web_message.hpp"

#include <nlohmann/json.hpp>

namespace ervo::platform::windows::webview2 {
namespace {

// Numbers above 2^53 cannot come from the script's counter without losing precision.
constexpr std::uint64_t kLargestCallId = 9007199254740991ULL;

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The script sends bytes as a string with one code point U+0000..U+00FF per byte; in UTF-8 these are one byte below
// 0x80 or the two bytes C2/C3 followed by a continuation byte. Anything else was not sent by the script.
std::optional<std::string> bytes_of_binary_string(std::string_view utf8) {
  std::string bytes;
  bytes.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
      continue;
    }
    if ((lead != 0xC2 && lead != 0xC3) || i + 1 == utf8.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(utf8[++i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F)));
  }
  return bytes;
}

}  // namespace

std::optional<CallMessage> parse_call_message(std::string_view json) {
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto* kind = member(value, "kind");
  const auto* document = member(value, "document");
  const auto* id = member(value, "id");
  const auto* has_key = member(value, "hasKey");
  const auto* key = member(value, "key");
  const auto* command = member(value, "command");
  const auto* bytes = member(value, "bytes");
  const auto* payload = member(value, "payload");
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "ervo-call") return std::nullopt;
  if (!document || !document->is_string() || !id || !id->is_number_unsigned() || !has_key || !has_key->is_boolean() ||
      !key || !key->is_string() || !command || !command->is_string() || !bytes || !bytes->is_boolean() || !payload ||
      !payload->is_string()) {
    return std::nullopt;
  }
  CallMessage message;
  message.id = id->get<std::uint64_t>();
  if (message.id == 0 || message.id > kLargestCallId) return std::nullopt;
  message.document = document->get<std::string>();
  message.has_invoke_key = has_key->get<bool>();
  message.invoke_key = key->get<std::string>();
  message.command = command->get<std::string>();
  message.raw_bytes = bytes->get<bool>();
  if (message.raw_bytes) {
    auto decoded = bytes_of_binary_string(payload->get_ref<const std::string&>());
    if (!decoded) return std::nullopt;
    message.payload = std::move(*decoded);
  } else {
    message.payload = payload->get<std::string>();
  }
  return message;
}

framework::CallArguments call_arguments(CallMessage& message) {
  if (message.raw_bytes) return framework::RawBody(message.payload.begin(), message.payload.end());
  nlohmann::json value = nlohmann::json::parse(message.payload, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  return value;
}

std::string reply_message(std::string_view document, std::uint64_t id, const framework::CommandResult& result) {
  nlohmann::json reply = {
      {"kind", "ervo-reply"}, {"document", std::string(document)}, {"id", id}, {"ok", result.has_value()}};
  if (!result) reply["message"] = result.error();
  // A message is the gate's or a command's text and should be UTF-8; repair it rather than fail the reply.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ervo::platform::windows::webview2
