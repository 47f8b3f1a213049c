#include "update/update_line.hpp"

#include <exception>
#include <new>

#include "core/text.hpp"

namespace ervo::update {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned code_point) {
  switch (code_point) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  out += "\\u{";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (code_point >> shift) & 0xF;
    if (digit == 0 && !started && shift > 4) continue;
    started = true;
    out += kHex[digit];
  }
  out += '}';
}

}  // namespace

std::string update_line(std::string_view message) {
  const std::string text = ervo::text::utf8_lossy(message);
  std::string line = "[update] ";
  line.reserve(line.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      append_escape(line, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (NEL among them).
      append_escape(line, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
      append_escape(line, 0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u));
      i += 2;
    } else {
      line += text[i];
    }
  }
  return line;
}

Status run_contained(const std::function<Status()>& task) noexcept {
  try {
    return task();
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& error) {
    try {
      return fail(error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      return fail("the update task failed");
    } catch (...) {
    }
  }
  // An allocation failure, or one while reporting another failure: the shortest message that can still be made.
  try {
    return fail("out of memory");
  } catch (...) {
    return fail({});
  }
}

}  // namespace ervo::update
