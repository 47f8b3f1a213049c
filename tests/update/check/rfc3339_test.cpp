// The strict RFC 3339 date-time parser used for `pub_date`.
#include "update/check/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/printable.hpp"
namespace ervo::update {
namespace {

// Checks that strict RFC 3339 text is turned into an instant, a nanosecond part and an offset, or
// refused with a fixed reason. Each table feeds one parameterized test: valid texts are compared
// by value, invalid ones by their whole error message. The reasons are worth exact checks because
// the manifest reader puts them behind its own text for pub_date.
struct ValidCase {
  std::string text;
  std::int64_t unix_seconds;
  std::uint32_t nanosecond;
  int offset_minutes;
};

void PrintTo(const ValidCase& c, std::ostream* os) { *os << testing::printable(c.text); }

class Rfc3339Valid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(Rfc3339Valid, ParsesToTheInstant) {
  auto parsed = parse_rfc3339(GetParam().text);
  ASSERT_TRUE(parsed) << GetParam().text << ": " << parsed.error().message;
  // The offset is already taken out of unix_seconds, so 14:30 at +02:00 and 12:30 at Z give the
  // same number. The offset is kept separately in minutes, here 120 and 0.
  EXPECT_EQ(parsed->unix_seconds(), GetParam().unix_seconds);
  EXPECT_EQ(parsed->nanosecond, GetParam().nanosecond);
  EXPECT_EQ(parsed->offset_minutes, GetParam().offset_minutes);
}

// Fraction digits past the ninth are cut off, not rounded, and ".5" is filled up to 500000000. The
// leap second 1990-12-31T23:59:60Z counts as the first second of 1991, 662688000. It is recognized
// in UTC, so 15:59:60 at -08:00 is valid as well. Times before 1970 are negative.
INSTANTIATE_TEST_SUITE_P(Forms, Rfc3339Valid,
                         ::testing::Values(ValidCase{"1970-01-01T00:00:00Z", 0, 0, 0},
                                           ValidCase{"2024-05-01T12:30:00Z", 1714566600, 0, 0},
                                           ValidCase{"2024-05-01t12:30:00z", 1714566600, 0, 0},
                                           ValidCase{"2024-05-01T14:30:00+02:00", 1714566600, 0, 120},
                                           ValidCase{"2024-05-01T07:00:00-05:30", 1714566600, 0, -330},
                                           ValidCase{"2024-05-01T12:30:00-00:00", 1714566600, 0, 0},
                                           ValidCase{"2024-05-01T12:30:00.5Z", 1714566600, 500000000, 0},
                                           ValidCase{"2024-05-01T12:30:00.123456789123Z", 1714566600, 123456789, 0},
                                           ValidCase{"2024-02-29T00:00:00Z", 1709164800, 0, 0},
                                           ValidCase{"2000-02-29T00:00:00Z", 951782400, 0, 0},
                                           ValidCase{"1990-12-31T23:59:60Z", 662688000, 0, 0},
                                           ValidCase{"1990-12-31T15:59:60-08:00", 662688000, 0, -480},
                                           ValidCase{"1969-12-31T23:59:59Z", -1, 0, 0}));

// The manifest tests have a type of the same name with other members. The unnamed namespace keeps
// the two apart when both are linked into one program.
struct InvalidCase {
  std::string text;
  std::string reason;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << testing::printable(c.text); }

class Rfc3339Invalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(Rfc3339Invalid, FailsWithTheReason) {
  auto parsed = parse_rfc3339(GetParam().text);
  // Ends the test when the text is wrongly accepted, since error() must not be called on a parsed
  // value.
  ASSERT_FALSE(parsed) << GetParam().text;
  EXPECT_EQ(parsed.error().message, GetParam().reason);
}

// The text is read from left to right and the first fault is the one reported: "2024-05-01T12:30Z"
// fails at the missing colon, not at the offset. A second of 60 is within range but refused away
// from 23:59:60 UTC, while 61 is out of range anywhere. The day is checked against month and year,
// so 29 February fails in 2023. Nothing may follow the offset, not even a space.
INSTANTIATE_TEST_SUITE_P(
    Forms, Rfc3339Invalid,
    ::testing::Values(InvalidCase{"", "the input ends inside the year"},
                      InvalidCase{"yesterday", "the year must be 4 digits"},
                      InvalidCase{"2024-05-01", "the time is missing"},
                      InvalidCase{"2024-05-01 12:30:00Z", "expected 'T' between the date and the time"},
                      InvalidCase{"2024-05-01T12:30:00", "the offset is missing"},
                      InvalidCase{"2024-05-01T12:30Z", "expected ':' after the minute"},
                      InvalidCase{"2024-5-01T12:30:00Z", "the month must be 2 digits"},
                      InvalidCase{"2024-13-01T12:30:00Z", "the month is out of range"},
                      InvalidCase{"2024-00-01T12:30:00Z", "the month is out of range"},
                      InvalidCase{"2023-02-29T12:30:00Z", "the day is out of range for the month"},
                      InvalidCase{"2024-04-31T12:30:00Z", "the day is out of range for the month"},
                      InvalidCase{"2024-05-01T24:00:00Z", "the hour is out of range"},
                      InvalidCase{"2024-05-01T12:60:00Z", "the minute is out of range"},
                      InvalidCase{"2024-05-01T12:30:61Z", "the second is out of range"},
                      InvalidCase{"2024-05-01T12:30:60Z", "a leap second is only valid at 23:59:60 UTC"},
                      InvalidCase{"2024-05-01T12:30:00.Z", "the fraction of a second must have at least one digit"},
                      InvalidCase{"2024-05-01T12:30:00+0200", "expected ':' after the offset hour"},
                      InvalidCase{"2024-05-01T12:30:00+24:00", "the offset hour is out of range"},
                      InvalidCase{"2024-05-01T12:30:00+02:60", "the offset minute is out of range"},
                      InvalidCase{"2024-05-01T12:30:00UTC", "expected 'Z' or a '+' or '-' offset after the time"},
                      InvalidCase{"2024-05-01T12:30:00Z ", "unexpected characters after the offset"},
                      InvalidCase{"2024-05-01T12:30:00+02:00:00", "unexpected characters after the offset"}));

}  // namespace
}  // namespace ervo::update
