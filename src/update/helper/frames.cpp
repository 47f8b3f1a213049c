/*
 * Encodes and decodes the length-prefixed frames of the helper channel. Encoding builds one
 * string; decoding pulls chunks through the caller's read function into a buffer that next()
 * consumes from position_. Bytes read past one frame stay buffered for the following call, so a
 * stream must keep the same reader throughout.
 */
#include "update/helper/frames.hpp"

#include <array>

namespace ervo::update::helper {
namespace {

constexpr std::size_t kMaxKindLength = 16;
// The kind, a space, up to 20 digits and the line feed.
constexpr std::size_t kMaxHeaderLength = kMaxKindLength + 1 + 20 + 1;

bool is_kind(std::string_view kind) {
  if (kind.empty() || kind.size() > kMaxKindLength) return false;
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::optional<std::size_t> parse_length(std::string_view digits, std::size_t max) {
  // "0" is accepted but "007" is not, so a length has just one spelling.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, so value neither overflows nor passes max. With max 1048576 and
    // value 104857, a digit 6 is accepted and a 7 refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string encode_frame(std::string_view kind, std::string_view payload) {
  std::string frame;
  // 22 covers the space, the line feed and the 20 digits of the largest 64-bit size.
  frame.reserve(kind.size() + 22 + payload.size());
  frame.append(kind).append(" ").append(std::to_string(payload.size())).append("\n").append(payload);
  return frame;
}

Result<bool> FrameReader::fill(std::size_t count) {
  // What was read already is dropped before more comes, so the buffer holds at most one frame and one chunk.
  if (position_ > 0) {
    buffer_.erase(0, position_);
    position_ = 0;
  }
  while (buffer_.size() - position_ < count) {
    std::array<char, 64 * 1024> chunk{};
    auto got = read_some_(chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return false;
    buffer_.append(chunk.data(), *got);
  }
  return true;
}

Result<std::optional<Frame>> FrameReader::next() {
  // The header: read until its line feed, which must come within the longest header there can be.
  std::size_t line_end = std::string::npos;
  while (true) {
    const std::size_t available = buffer_.size() - position_;
    line_end = buffer_.find('\n', position_);
    if (line_end != std::string::npos) break;
    if (available >= kMaxHeaderLength) return fail("a message header is too long");
    // Asking for one byte more forces a read; fill may move the buffer's contents, so the line
    // feed is searched for afresh.
    auto more = fill(available + 1);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (buffer_.size() == position_) return std::optional<Frame>();
      return fail("the stream ended inside a message header");
    }
  }
  const std::string_view header = std::string_view(buffer_).substr(position_, line_end - position_);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos || !is_kind(header.substr(0, space)))
    return fail("a message header is malformed");
  const auto length = parse_length(header.substr(space + 1), max_);
  if (!length) return fail("a message's length is malformed or over the limit");
  // The kind is copied now because header points into buffer_, which the next fill may erase or
  // reallocate.
  Frame frame{std::string(header.substr(0, space)), {}};
  position_ = line_end + 1;

  // A length of 0 returns at once without reading, so an empty payload never waits for the peer.
  auto complete = fill(*length);
  if (!complete) return std::unexpected(complete.error());
  if (!*complete) return fail("the stream ended inside a message");
  frame.payload.assign(buffer_, position_, *length);
  position_ += *length;
  return std::optional<Frame>(std::move(frame));
}

}  // namespace ervo::update::helper
