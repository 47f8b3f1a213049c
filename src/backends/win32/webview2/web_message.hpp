// The page bridge's messages on WebView2's web-message channel: what the transport script posts for a page call and
// what the window posts back. Portable (no Windows header), so the reading is tested on every platform.
//
// Call (page -> window): one string, a JSON header, a line feed, then the payload exactly as the bridge script gave
// it. Header: {"kind":"ervo-call","document":D,"id":N,"hasKey":B,"key":K,"command":C,"bytes":B}
//   D: the calling document's random identifier; N: the call's number in that document (a positive integer);
//   K: the invoke key ("" when hasKey is false). Payload: the JSON text of the arguments or, when bytes is true, the
//   raw bytes as one code unit each, U+0100 plus the byte (the engine hands strings over NUL-terminated, so a byte
//   0 must not be U+0000). Only the small header is parsed before the gate; the payload travels to it unparsed.
// Reply (window -> page): {"kind":"ervo-reply","document":D,"id":N,"ok":true} or with "ok":false and "message":M.
// The transport script settles a call only for a reply with its own document identifier, so a reply that reaches the
// next document after a navigation is ignored there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/call_payload.hpp"
#include "bridge/page_call.hpp"

namespace ervo::backends::win32::webview2 {

// The code unit that stands for the byte 0 in a raw-bytes payload.
inline constexpr char16_t kFirstByteUnit = 0x100;

struct CallMessage {
  std::string document;
  std::uint64_t id = 0;
  bool has_invoke_key = false;
  std::string invoke_key;
  std::string command;
  framework::bridge::CallPayload payload;
};

// Reads a call from the message string (UTF-16, as the engine hands it over). Nothing when the string is not a call
// of the transport script's shape; such a message is dropped unanswered, as on Linux. Linear in the message's size.
// Any thread.
std::optional<CallMessage> parse_call_message(std::u16string_view message);

// The reply's JSON text for the call `id` of `document`. Any thread.
std::string reply_message(std::string_view document, std::uint64_t id, const framework::CommandResult& result);

// UTF-16 to UTF-8, each lone surrogate becoming U+FFFD, as browsers convert text for the network. Any thread.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace ervo::backends::win32::webview2
