#include "sources/utc_date.hpp"

#include <cmath>
#include <cstdio>

#include "sources/imported_session.hpp"

namespace korvel::sources {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
std::string civil_date(std::int64_t days, const std::string& shown) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1 || year > 9999)
    throw SourceError(SourceErrorKind::kValue, "year " + std::to_string(year) +
                                             " is out of range for the timestamp " + shown);
  // Room for any three long longs, not only for the 4, 2 and 2 digits a valid date takes: the
  // compiler cannot see those bounds and would warn of a cut-off date.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  return buf;
}

std::string shown_double(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

std::string utc_date_of_seconds(std::int64_t seconds) {
  return civil_date(floor_div(seconds, 86400), std::to_string(seconds));
}

std::string utc_date_of_seconds(double seconds) {
  if (std::isnan(seconds)) throw SourceError(SourceErrorKind::kValue, "Invalid value NaN (not a number)");
  double whole = 0.0;
  double frac = std::modf(seconds, &whole) * 1e6;
  double us = std::round(frac);
  if (std::fabs(frac - us) == 0.5) us = 2.0 * std::round(frac / 2.0);
  if (us >= 1e6) whole += 1.0;
  else if (us < 0) whole -= 1.0;
  // The exact bounds of a 64-bit second count, as doubles: [-2^63, 2^63).
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
    throw SourceError(SourceErrorKind::kOverflow,
                      "timestamp " + shown_double(seconds) + " out of range for a date");
  const auto secs = static_cast<std::int64_t>(whole);
  return civil_date(floor_div(secs, 86400), shown_double(seconds));
}

}  // namespace korvel::sources
