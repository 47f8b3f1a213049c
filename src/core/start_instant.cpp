#include "core/start_instant.hpp"

#include <time.h>

#include <algorithm>

namespace ervo {

Instant Instant::now() {
  timespec reading{};
  clock_gettime(CLOCK_MONOTONIC, &reading);
  return Instant{static_cast<std::uint64_t>(reading.tv_sec), static_cast<std::uint32_t>(reading.tv_nsec)};
}

Milliseconds milliseconds_between(Instant start, Instant end) {
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  if (end.seconds < start.seconds || (end.seconds == start.seconds && end.nanoseconds < start.nanoseconds)) return 0;
  std::uint64_t seconds = end.seconds - start.seconds;
  std::uint32_t nanoseconds = 0;
  if (end.nanoseconds >= start.nanoseconds) {
    nanoseconds = end.nanoseconds - start.nanoseconds;
  } else {
    --seconds;
    nanoseconds = kNanosPerSecond - start.nanoseconds + end.nanoseconds;
  }
  return Milliseconds{seconds} * 1000 + nanoseconds / 1'000'000;
}

std::string to_decimal(Milliseconds value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace ervo
