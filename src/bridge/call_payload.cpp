/*
 * Builds payloads that pair a view of the bytes with the owner that keeps them alive, and turns an
 * admitted one into arguments. Raw bytes are copied out as they are. JSON text is first repaired
 * by well_formed_json_text, which mends the UTF-8 and then scans the escapes, and only then
 * parsed.
 */
#include "bridge/call_payload.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/text.hpp"

namespace ervo::framework::bridge {
namespace {

constexpr std::string_view kReplacementEscape = "\\uFFFD";

// The UTF-16 code unit of the `\uXXXX` escape that starts at `pos`, if one does.
std::optional<unsigned> escaped_code_unit(std::string_view text, std::size_t pos) {
  // The length check comes first, so an escape cut short by the end of the text counts as none and
  // nothing is read past the end.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

CallPayload CallPayload::json_text(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  // The view is taken from the string in its final place; one taken before the move could dangle,
  // since a short string may keep its characters inside the object.
  const std::string_view bytes = *owned;
  return CallPayload(Form::json_text, bytes, std::move(owned));
}

CallPayload CallPayload::raw_bytes(RawBody bytes) {
  auto owned = std::make_shared<const RawBody>(std::move(bytes));
  const std::string_view view(reinterpret_cast<const char*>(owned->data()), owned->size());
  return CallPayload(Form::raw_bytes, view, std::move(owned));
}

CallPayload CallPayload::borrowed(Form form, std::string_view bytes, std::shared_ptr<const void> owner) {
  return CallPayload(form, bytes, std::move(owner));
}

std::string well_formed_json_text(std::string_view json_text) {
  std::string utf8_fixed;
  if (!text::is_valid_utf8(json_text)) {
    utf8_fixed = text::utf8_lossy(json_text);
    json_text = utf8_fixed;
  }
  std::string out;
  out.reserve(json_text.size());
  std::size_t copied_up_to = 0;
  std::size_t pos = 0;
  // Outside strings a backslash is not JSON at all, so every backslash can be read as the start of an escape: a
  // `\\` pair is skipped whole, so the `u` of an escaped backslash followed by "u" is never taken for an escape.
  while ((pos = json_text.find('\\', pos)) != std::string_view::npos) {
    const std::optional<unsigned> unit = escaped_code_unit(json_text, pos);
    if (!unit) {
      // May step one past the end when the text ends in a backslash; find then returns npos and
      // the loop ends.
      pos += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const std::optional<unsigned> next = escaped_code_unit(json_text, pos + 6);
      if (next && is_low_surrogate(*next)) {
        pos += 12;
        continue;
      }
    } else if (!is_low_surrogate(*unit)) {
      pos += 6;
      continue;
    }
    out.append(json_text.substr(copied_up_to, pos - copied_up_to)).append(kReplacementEscape);
    pos += 6;
    copied_up_to = pos;
  }
  out.append(json_text.substr(std::min(copied_up_to, json_text.size())));
  return out;
}

CallArguments parse_call_arguments(const CallPayload& payload) {
  const std::string_view bytes = payload.bytes();
  if (payload.form() == CallPayload::Form::raw_bytes) return RawBody(bytes.begin(), bytes.end());
  // With exceptions off, a parse failure comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(well_formed_json_text(bytes), nullptr, false);
  if (value.is_discarded()) value = nullptr;
  return value;
}

}  // namespace ervo::framework::bridge
