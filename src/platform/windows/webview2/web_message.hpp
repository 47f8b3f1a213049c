// The page bridge's messages on WebView2's web-message channel: what the transport script posts for a page call and
// what the window posts back. Portable (no Windows header), so the parsing is tested on every platform.
//
// Call (page -> window), a JSON object:
//   {"kind":"ervo-call","document":D,"id":N,"hasKey":B,"key":K,"command":C,"bytes":B,"payload":P}
//   D: the calling document's random identifier; N: the call's number in that document (a positive integer);
//   K: the invoke key (a string, "" when hasKey is false); P: the JSON text of the arguments, or, when bytes is true,
//   the raw bytes as a string of code points U+0000..U+00FF, one per byte.
// Reply (window -> page): {"kind":"ervo-reply","document":D,"id":N,"ok":true} or with "ok":false and "message":M.
// The transport script settles a call only for a reply with its own document identifier, so a reply that reaches the
// next document after a navigation is ignored there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/page_call.hpp"

namespace ervo::platform::windows::webview2 {

struct CallMessage {
  std::string document;
  std::uint64_t id = 0;
  bool has_invoke_key = false;
  std::string invoke_key;
  std::string command;
  bool raw_bytes = false;
  std::string payload;  // JSON text, or the raw bytes themselves once decoded
};

// Reads a call from the message's JSON text (UTF-8). Nothing when the text is not a call of the transport script's
// shape; such a message is dropped unanswered, as on Linux. Any thread.
std::optional<CallMessage> parse_call_message(std::string_view json);

// The arguments as the gate takes them: raw bytes, or the payload's JSON value (null when it does not parse).
framework::CallArguments call_arguments(CallMessage& message);

// The reply's JSON text for the call `id` of `document`. Any thread.
std::string reply_message(std::string_view document, std::uint64_t id, const framework::CommandResult& result);

}  // namespace ervo::platform::windows::webview2
