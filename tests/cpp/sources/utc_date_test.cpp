#include "sources/utc_date.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sources/imported_session.hpp"

namespace korvel::sources {
namespace {

struct SecondsCase {
  double seconds;
  const char* date;
};

class UtcDate : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(UtcDate, GivesTheUtcDay) { EXPECT_EQ(utc_date_of_seconds(GetParam().seconds), GetParam().date); }

INSTANTIATE_TEST_SUITE_P(
    Table, UtcDate,
    ::testing::Values(SecondsCase{0, "1970-01-01"}, SecondsCase{-0.5, "1969-12-31"},
                      SecondsCase{-1e-7, "1970-01-01"},  // rounds to zero microseconds
                      SecondsCase{86399.9999996, "1970-01-02"}, SecondsCase{86399.9999994, "1970-01-01"},
                      SecondsCase{951782400, "2000-02-29"}, SecondsCase{4107542400, "2100-03-01"},
                      SecondsCase{253402300799, "9999-12-31"}, SecondsCase{-62135596800, "0001-01-01"},
                      SecondsCase{1714557600.25, "2024-05-01"}));

TEST(UtcDate, IntegerSeconds) {
  EXPECT_EQ(utc_date_of_seconds(std::int64_t{-1}), "1969-12-31");
  EXPECT_EQ(utc_date_of_seconds(std::int64_t{1700000000}), "2023-11-14");
}

TEST(UtcDate, BeyondTheRepresentableYears) {
  auto error_class = [](auto seconds) {
    try {
      utc_date_of_seconds(seconds);
    } catch (const SourceError& e) {
      return e.error_class();
    }
    ADD_FAILURE() << "no error";
    return ErrorClass::Type;
  };
  EXPECT_EQ(error_class(253402300800.0), ErrorClass::Value);
  EXPECT_EQ(error_class(std::int64_t{-62135596801}), ErrorClass::Value);
  EXPECT_EQ(error_class(1e17), ErrorClass::Value);
  EXPECT_EQ(error_class(std::int64_t{9223372036854775807}), ErrorClass::Value);
  EXPECT_EQ(error_class(1e19), ErrorClass::Overflow);
  EXPECT_EQ(error_class(std::numeric_limits<double>::infinity()), ErrorClass::Overflow);
  EXPECT_EQ(error_class(std::numeric_limits<double>::quiet_NaN()), ErrorClass::Value);
}

}  // namespace
}  // namespace korvel::sources
