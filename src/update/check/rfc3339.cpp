/*
 * Reads an RFC 3339 date-time strictly from left to right and converts such a value to Unix
 * seconds. parse_rfc3339 drives a Reader, which tracks the position in the text, and range-checks
 * each field as it is read, stopping at the first error. The order matters: the day check needs
 * the year and month, and the leap-second check needs the offset, so it comes last. unix_seconds()
 * does its arithmetic on the fields without checking them again.
 */
#include "update/check/rfc3339.hpp"

#include <string>

namespace ervo::update {
namespace {

// Century years need divisibility by 400: 2000 is a leap year, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table; the parser checks it before calling.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day at the very end: January and February
  // belong to the previous year.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too: January of year 0 has y = -1, giving era -1 and
  // year_of_era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April
  // (155 / 5), 61 for May (308 / 5).
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01, so that date
  // gives 0.
  return era * 146097 + day_of_era - 719468;
}

// A cursor over text it does not own. Positions only move forward, and digits() may have consumed
// some characters when it fails, so a failed read is not retried.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Exactly `count` decimal digits, or an error naming `what`.
  Result<int> digits(int count, const char* what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      // Short input and a wrong character get different messages: "2024-1" ends inside the month,
      // "2024-1x" has a month that is not 2 digits.
      if (at_end()) return fail(std::string("the input ends inside the ") + what);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail(std::string("the ") + what + " must be " + std::to_string(count) + " digits");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  Status literal(char expected, const char* context) {
    if (at_end()) return fail(std::string("the input ends before ") + context);
    if (text_[pos_] != expected) return fail(std::string("expected '") + expected + "' " + context);
    ++pos_;
    return {};
  }

  // For optional or alternative characters: a mismatch consumes nothing, so the caller can try
  // another. The at_end() test keeps peek()'s '\0' at the end from matching a real NUL.
  bool accept(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t DateTime::unix_seconds() const {
  const std::int64_t days = days_from_civil(year, month, day);
  // Local time minus the offset is UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0. The
  // fraction is left out, and second 60 equals second 0 of the next minute.
  return days * 86400 + hour * 3600 + minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;
}

// RFC 3339 section 5.6, "date-time", with the restrictions of section 5.7.
Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader in(text);
  DateTime t;

  auto year = in.digits(4, "year");
  if (!year) return std::unexpected(year.error());
  t.year = *year;
  if (auto s = in.literal('-', "after the year"); !s) return std::unexpected(s.error());
  auto month = in.digits(2, "month");
  if (!month) return std::unexpected(month.error());
  if (*month < 1 || *month > 12) return fail("the month is out of range");
  t.month = *month;
  if (auto s = in.literal('-', "after the month"); !s) return std::unexpected(s.error());
  auto day = in.digits(2, "day");
  if (!day) return std::unexpected(day.error());
  if (*day < 1 || *day > days_in_month(t.year, t.month)) return fail("the day is out of range for the month");
  t.day = *day;

  if (in.at_end()) return fail("the time is missing");
  if (!in.accept('T') && !in.accept('t')) return fail("expected 'T' between the date and the time");

  auto hour = in.digits(2, "hour");
  if (!hour) return std::unexpected(hour.error());
  if (*hour > 23) return fail("the hour is out of range");
  t.hour = *hour;
  if (auto s = in.literal(':', "after the hour"); !s) return std::unexpected(s.error());
  auto minute = in.digits(2, "minute");
  if (!minute) return std::unexpected(minute.error());
  if (*minute > 59) return fail("the minute is out of range");
  t.minute = *minute;
  if (auto s = in.literal(':', "after the minute"); !s) return std::unexpected(s.error());
  auto second = in.digits(2, "second");
  if (!second) return std::unexpected(second.error());
  // 60 is let through for now; whether it is a valid leap second depends on the offset, which is
  // not read yet.
  if (*second > 60) return fail("the second is out of range");
  t.second = *second;

  if (in.accept('.')) {
    // At the end of the text peek() gives '\0', which is below '0', so a trailing '.' is refused
    // here too.
    if (in.peek() < '0' || in.peek() > '9') return fail("the fraction of a second must have at least one digit");
    int kept = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      auto digit = in.digits(1, "fraction of a second");
      // Digits past the ninth are consumed but dropped, so the value is cut off, not rounded, and
      // stays within 32 bits.
      if (kept < 9) {
        t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(*digit);
        ++kept;
      }
    }
    // Scales to nanoseconds: ".5" has one digit kept, and eight more factors of ten make
    // 500000000.
    for (; kept < 9; ++kept) t.nanosecond *= 10;
  }

  if (in.at_end()) return fail("the offset is missing");
  if (in.accept('Z') || in.accept('z')) {
    t.offset_minutes = 0;
  } else {
    int sign = 0;
    if (in.accept('+')) {
      sign = 1;
    } else if (in.accept('-')) {
      sign = -1;
    } else {
      return fail("expected 'Z' or a '+' or '-' offset after the time");
    }
    auto offset_hour = in.digits(2, "offset hour");
    if (!offset_hour) return std::unexpected(offset_hour.error());
    if (*offset_hour > 23) return fail("the offset hour is out of range");
    if (auto s = in.literal(':', "after the offset hour"); !s) return std::unexpected(s.error());
    auto offset_minute = in.digits(2, "offset minute");
    if (!offset_minute) return std::unexpected(offset_minute.error());
    if (*offset_minute > 59) return fail("the offset minute is out of range");
    // The sign covers hours and minutes together: "-05:30" is -330.
    t.offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  }
  if (!in.at_end()) return fail("unexpected characters after the offset");

  // Section 5.7: a leap second can only be the last second of a UTC day.
  if (t.second == 60) {
    // The UTC minute of the day, wrapped into 0 to 1439 because % can be negative: 00:59:60+01:00
    // gives 59 - 60 = -1, which becomes 1439, or 23:59.
    const int utc_minutes = ((t.hour * 60 + t.minute - t.offset_minutes) % 1440 + 1440) % 1440;
    if (utc_minutes != 23 * 60 + 59) return fail("a leap second is only valid at 23:59:60 UTC");
  }
  return t;
}

}  // namespace ervo::update
