// Helpers shared by the conformance tests: reading the web-platform-tests data and exact-size input buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

namespace ervo::url::test {

inline bool is_surrogate_escape(std::string_view text, std::size_t at, char low, char high) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
  char first = static_cast<char>(text[at + 2] | 0x20);
  char second = static_cast<char>(text[at + 3] | 0x20);
  return first == 'd' && second >= low && second <= high;
}

// The data holds some strings with unpaired UTF-16 surrogates. The URL Pattern interfaces take scalar-value strings,
// which turn an unpaired surrogate into U+FFFD; the JSON reader refuses them, so the file is converted the same way.
inline std::string replace_unpaired_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (is_surrogate_escape(text, i, '8', 'b')) {
      if (is_surrogate_escape(text, i + 6, 'c', 'f')) {
        out.append(text.substr(i, 12));
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
      continue;
    }
    if (is_surrogate_escape(text, i, 'c', 'f')) {
      out += "\\uFFFD";
      i += 5;
      continue;
    }
    out += text[i];
  }
  return out;
}

inline nlohmann::json load_json(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return nlohmann::json::parse(replace_unpaired_surrogates(content.str()), nullptr, /*allow_exceptions=*/false);
}

// A copy of a string in a heap block of exactly its size, so that AddressSanitizer reports any read past its end.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text)
      : size_(text.size()), data_(new char[text.size() == 0 ? 1 : text.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

}  // namespace ervo::url::test
