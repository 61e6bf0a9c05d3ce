#pragma once
// Session dates as episode extraction reads them: "YYYY-MM-DD", optionally with a time to the
// minute or the second, always taken as UTC.

#include <cstdint>
#include <string_view>

namespace korvel::conversation {

// Milliseconds since 1970-01-01T00:00:00Z of `session_date` (UTF-8), negative before 1970.
// Every "T" becomes a blank, the text is stripped and cut to 19 code points, then read by the
// first fitting format of "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d" (the field rules of
// the host's strptime: four-digit year, one- or two-digit fields, a run of white space for the
// blank, Unicode decimal digits). Text that fits none, or names no valid date and time, gives 0.
std::int64_t epoch_ms(std::string_view session_date);

}  // namespace korvel::conversation
