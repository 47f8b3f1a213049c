/*
 * Reads the steady clock as seconds plus leftover nanoseconds, subtracts two such readings with a
 * borrow, and prints the 128-bit result digit by digit.
 */
#include "core/start_instant.hpp"

#include <algorithm>
#include <chrono>

namespace ervo {

Instant Instant::now() {
  // The steady clock is CLOCK_MONOTONIC on Linux and the performance counter on Windows.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  return Instant{static_cast<std::uint64_t>(seconds.count()),
                 static_cast<std::uint32_t>((since_epoch - seconds).count())};
}

Milliseconds milliseconds_between(Instant start, Instant end) {
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  // This early return keeps the unsigned subtractions below from wrapping.
  if (end.seconds < start.seconds || (end.seconds == start.seconds && end.nanoseconds < start.nanoseconds)) return 0;
  std::uint64_t seconds = end.seconds - start.seconds;
  std::uint32_t nanoseconds = 0;
  if (end.nanoseconds >= start.nanoseconds) {
    nanoseconds = end.nanoseconds - start.nanoseconds;
  } else {
    // Borrows one second, which the check above guarantees is there: 1 s 900'000'000 ns to 3 s
    // 100'000'000 ns gives 1 s 200'000'000 ns, so 1200 ms.
    --seconds;
    nanoseconds = kNanosPerSecond - start.nanoseconds + end.nanoseconds;
  }
  return Milliseconds{seconds} * 1000 + nanoseconds / 1'000'000;
}

std::string to_decimal(Milliseconds value) {
  std::string digits;
  // The body runs before the test so that zero still yields one digit.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace ervo
