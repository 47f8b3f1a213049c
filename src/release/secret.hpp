// Holders for secret bytes that wipe their storage when they go away.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ervo::release {

// Fixed-size secret bytes. Copies are not made by accident; a move copies the bytes and the source still wipes its
// own.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Secret text (a password, an unencrypted key file). The whole allocation is wiped, also the part beyond the size
// that earlier, longer contents may have used.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    return *this;
  }

  // Storage for readers that fill it in place; reserve before growing it, so that no copy is left behind.
  std::string& storage() { return text_; }
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void wipe() {
    text_.resize(text_.capacity());
    sodium_memzero(text_.data(), text_.size());
    text_.clear();
  }

  std::string text_;
};

}  // namespace ervo::release
