// The start instant of the process and the whole milliseconds elapsed since it.
#pragma once

#include <cstdint>
#include <string>

namespace ervo {

// Whole milliseconds as an unsigned 128-bit number, so that no elapsed time can overflow it.
__extension__ typedef unsigned __int128 Milliseconds;

// A reading of the monotonic clock: whole seconds and the nanoseconds below one second.
struct Instant {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1'000'000'000

  // Reads the monotonic high-resolution clock. Any thread.
  static Instant now();
};

// Whole milliseconds from `start` to `end`: elapsed seconds * 1000 plus elapsed nanoseconds / 1'000'000, truncated.
// An `end` earlier than `start` gives 0.
Milliseconds milliseconds_between(Instant start, Instant end);

// Plain decimal digits, no sign and no leading zeros ("0" for zero).
std::string to_decimal(Milliseconds value);

}  // namespace ervo
