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

inline nlohmann::json load_json(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return nlohmann::json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
}

// A copy of a string in a heap block of exactly its size, so that AddressSanitizer reports any read past its end.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text) : size_(text.size()), data_(new char[text.size() == 0 ? 1 : text.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

}  // namespace ervo::url::test
