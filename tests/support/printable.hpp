// Readable names of table rows in test output (and in the CTest names that gtest_discover_tests makes).
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace ervo::testing {

// `text` with bytes outside printable ASCII written as \xHH.
inline std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace ervo::testing
