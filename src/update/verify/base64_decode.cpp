/*
 * Turns base64 text into bytes, or into an error naming the first problem found. Trailing "="
 * signs are stripped and counted, then each remaining symbol is looked up in a 256-entry table
 * built at compile time, before length, padding and leftover bits are checked. The output loop
 * runs after these checks, so it uses table values without testing them again.
 */
#include "update/verify/base64_decode.hpp"

#include <array>
#include <string>

namespace ervo::update {
namespace {

// Symbols of the alphabet map to 0 to 63, so this value cannot collide with a decoded one.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

std::string symbol_error(std::string_view kind, unsigned char symbol, std::size_t offset) {
  return std::string(kind) + " " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::size_t data_length = text.size();
  while (data_length > 0 && text[data_length - 1] == '=') {
    --data_length;
  }
  const std::size_t padding_length = text.size() - data_length;

  // A "=" inside the data is reported like any other symbol outside the alphabet.
  for (std::size_t i = 0; i < data_length; ++i) {
    const auto symbol = static_cast<unsigned char>(text[i]);
    if (kDecodeTable[symbol] == kNotInAlphabet) {
      return fail(symbol_error("Invalid symbol", symbol, i));
    }
  }
  const std::size_t tail = data_length % 4;
  if (tail == 1) {
    return fail("Invalid input length.");
  }
  // A tail of 2 needs "==" and a tail of 3 needs "="; the outer % 4 turns the 4 of a full group
  // into 0, so "====" alone is refused.
  if (padding_length != (4 - tail) % 4) {
    return fail("Invalid padding.");
  }
  if (tail != 0) {
    // The last symbol of a short group carries bits beyond the final byte; a canonical encoding leaves them zero.
    const std::size_t last = data_length - 1;
    const auto symbol = static_cast<unsigned char>(text[last]);
    // Two symbols carry 12 bits for one byte, leaving 4 over; three carry 18 bits for two bytes,
    // leaving 2. "QQ==" passes because Q is 16, but "QR==" fails because 17 & 0x0F is 1.
    const std::uint8_t unused_bits_mask = tail == 2 ? 0x0F : 0x03;
    if ((kDecodeTable[symbol] & unused_bits_mask) != 0) {
      return fail(symbol_error("Invalid last symbol", symbol, last));
    }
  }

  std::vector<std::uint8_t> bytes;
  bytes.reserve(data_length / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    // For "QQ==" the accumulator reaches 16 * 64 + 16 = 1040 with 12 bits; shifting out the 4
    // spare bits gives 65, the byte "A".
    accumulator = (accumulator << 6) | kDecodeTable[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  return bytes;
}

}  // namespace ervo::update
