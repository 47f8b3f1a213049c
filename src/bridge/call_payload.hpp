// The arguments of a page call as the transport received them, not yet parsed. The gate carries a payload through
// the invoke-key and permission checks untouched, so that a refused call costs no parsing and no copy; only an
// admitted call is turned into `CallArguments`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/page_call.hpp"

namespace ervo::framework::bridge {

class CallPayload {
 public:
  enum class Form { json_text, raw_bytes };

  // An empty JSON text, which parses as no value at all (`null`).
  CallPayload() = default;

  static CallPayload json_text(std::string text);
  static CallPayload raw_bytes(RawBody bytes);
  // Bytes that stay in the transport's own buffer; `owner` keeps that buffer alive for as long as any copy of the
  // payload lives. Lets a transport hand over a large message without copying it.
  static CallPayload borrowed(Form form, std::string_view bytes, std::shared_ptr<const void> owner);

  Form form() const { return form_; }
  std::string_view bytes() const { return bytes_; }

 private:
  CallPayload(Form form, std::string_view bytes, std::shared_ptr<const void> owner)
      : form_(form), bytes_(bytes), owner_(std::move(owner)) {}

  Form form_ = Form::json_text;
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
};

// The arguments of an admitted call: raw bytes as they are; JSON text parsed after the text has been made
// well-formed the way browsers convert text to UTF-8 (see `well_formed_json_text`). Text that is not JSON gives
// `null`, which the commands answer with their missing-key message. Any thread.
CallArguments parse_call_arguments(const CallPayload& payload);

// `json_text` with every `\uXXXX` escape of a lone surrogate (a high surrogate not followed by an escaped low one,
// or a low one not preceded by a high one) replaced by `\uFFFD`, and every ill-formed UTF-8 sequence by U+FFFD:
// what the text would become had the page's strings been converted to UTF-8 as browsers do for the network
// (WHATWG Encoding Standard, "UTF-8 encode" of a scalar value string). Escaped pairs and all other text stay as
// they are. Linear in the size of the text.
std::string well_formed_json_text(std::string_view json_text);

}  // namespace ervo::framework::bridge
