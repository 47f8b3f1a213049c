// RFC 3339 date-time values (section 5.6 "date-time": full-date "T" full-time), as the manifest's `pub_date` uses.
#pragma once

#include <cstdint>
#include <string_view>

#include "os/error.hpp"

namespace ervo::update {

struct DateTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;  // 0..60, 60 only for a leap second at 23:59 UTC
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC; "Z" and "-00:00" are 0

  // Seconds since 1970-01-01T00:00:00Z (a leap second counts as the following second's start minus one).
  std::int64_t unix_seconds() const;
};

// Parses the whole of `text`. "T"/"t" separates date and time, "Z"/"z" is UTC, the offset is required, fractions of
// a second may have any number of digits (beyond nanoseconds they are dropped). The error message is the reason, for
// example "the month is out of range". Any thread.
Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace ervo::update
