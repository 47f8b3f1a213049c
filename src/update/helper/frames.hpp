// The messages between the shell and its update helper: frames of a kind and a payload of any bytes, written as
// "<kind> <payload length>\n<payload>". The helper is our own program, but its frames are still read as outside
// input: a kind is a short lower-case word, a length a plain decimal number within a limit. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::update::helper {

struct Frame {
  std::string kind;
  std::string payload;
};

// The frame's bytes on the channel. `kind` must be 1 to 16 of "a"-"z" and "-".
std::string encode_frame(std::string_view kind, std::string_view payload);

// Reads frames from a byte stream. `read_some` fills the span with at least one byte and returns the count, returns
// 0 at the end of the stream, or fails.
class FrameReader {
 public:
  using ReadSome = std::function<Result<std::size_t>(std::span<char>)>;

  FrameReader(ReadSome read_some, std::size_t max_payload) : read_some_(std::move(read_some)), max_(max_payload) {}

  // The next frame, or nothing when the stream ended cleanly between frames. Fails on a read error, a stream that
  // ends inside a frame, a malformed header or a payload over the limit.
  Result<std::optional<Frame>> next();

 private:
  // Makes at least `count` bytes available in the buffer; false at the end of the stream.
  Result<bool> fill(std::size_t count);

  ReadSome read_some_;
  std::size_t max_;
  std::string buffer_;
  std::size_t position_ = 0;
};

}  // namespace ervo::update::helper
