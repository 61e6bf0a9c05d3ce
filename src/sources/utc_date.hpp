#pragma once
// Calendar dates of second counts since 1970-01-01T00:00:00Z, as the host's
// datetime.fromtimestamp(t, tz=timezone.utc) gives them: fractions rounded to the microsecond
// (half to even) before the day is taken, years 1 to 9999.

#include <cstdint>
#include <string>

namespace korvel::sources {

// YYYY-MM-DD. Throws SourceError: Value for NaN or a year outside 1..9999, Overflow for an
// infinity or a count beyond 64-bit seconds.
std::string utc_date_of_seconds(double seconds);
std::string utc_date_of_seconds(std::int64_t seconds);

}  // namespace korvel::sources
