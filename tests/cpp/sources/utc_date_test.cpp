/*
 * Checks utc_date_of_seconds, which turns Unix seconds given as a double or an int64 into a
 * "YYYY-MM-DD" UTC date. For times outside years 1 to 9999 it throws SourceError, and kValue or
 * kOverflow tells which kind of failure occurred.
 */
#include "sources/utc_date.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../case_name.hpp"
#include "sources/imported_session.hpp"

namespace korvel::sources {
namespace {

struct SecondsCase {
  const char* name;
  double seconds;
  const char* date;
};

class UtcDate : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(UtcDate, GivesTheUtcDay) { EXPECT_EQ(utc_date_of_seconds(GetParam().seconds), GetParam().date); }

// Doubles are expected to be rounded to whole microseconds before the day is taken: -1e-7 rounds
// to 0, 86399.9999996 rounds up to 86400 and so to the next day, and 86399.9999994 stays at
// 86399.999999. Negative times floor to the day before, so -0.5 gives 1969-12-31.
INSTANTIATE_TEST_SUITE_P(
    Table, UtcDate,
    ::testing::Values(SecondsCase{"epoch", 0, "1970-01-01"},
                      SecondsCase{"half_a_second_before_the_epoch", -0.5, "1969-12-31"},
                      SecondsCase{"rounds_to_zero_microseconds", -1e-7, "1970-01-01"},
                      SecondsCase{"rounds_up_to_the_next_day", 86399.9999996, "1970-01-02"},
                      SecondsCase{"stays_in_the_day", 86399.9999994, "1970-01-01"},
                      SecondsCase{"leap_day_2000", 951782400, "2000-02-29"},
                      SecondsCase{"no_leap_day_in_2100", 4107542400, "2100-03-01"},
                      SecondsCase{"last_day_of_year_9999", 253402300799, "9999-12-31"},
                      SecondsCase{"first_day_of_year_1", -62135596800, "0001-01-01"},
                      SecondsCase{"fractional_seconds", 1714557600.25, "2024-05-01"}),
    CaseName());

TEST(UtcDate, IntegerSeconds) {
  EXPECT_EQ(utc_date_of_seconds(std::int64_t{-1}), "1969-12-31");
  EXPECT_EQ(utc_date_of_seconds(std::int64_t{1700000000}), "2023-11-14");
}

TEST(UtcDate, BeyondTheRepresentableYears) {
  // kType stands for a call that did not throw; no expectation below asks for it, so such a call
  // also fails its EXPECT_EQ.
  auto error_class = [](auto seconds) {
    try {
      utc_date_of_seconds(seconds);
    } catch (const SourceError& e) {
      return e.error_class();
    }
    ADD_FAILURE() << "no error";
    return SourceErrorKind::kType;
  };
  // One second past the last day, or one second before the first, is kValue, and so are 1e17 and
  // the largest int64. A double beyond the int64 range, infinity included, is kOverflow, while NaN
  // is kValue.
  EXPECT_EQ(error_class(253402300800.0), SourceErrorKind::kValue);
  EXPECT_EQ(error_class(std::int64_t{-62135596801}), SourceErrorKind::kValue);
  EXPECT_EQ(error_class(1e17), SourceErrorKind::kValue);
  EXPECT_EQ(error_class(std::int64_t{9223372036854775807}), SourceErrorKind::kValue);
  EXPECT_EQ(error_class(1e19), SourceErrorKind::kOverflow);
  EXPECT_EQ(error_class(std::numeric_limits<double>::infinity()), SourceErrorKind::kOverflow);
  EXPECT_EQ(error_class(std::numeric_limits<double>::quiet_NaN()), SourceErrorKind::kValue);
}

}  // namespace
}  // namespace korvel::sources
