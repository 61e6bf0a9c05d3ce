#pragma once
// Doubles to and from decimal text, whatever the C locale and whether or not the standard
// library offers floating-point <charconv> (libc++ for older macOS releases does not).

#include <string>
#include <string_view>

namespace korvel::json {

// A JSON number's text as the nearest double; beyond the range an infinity or zero, as
// strtod and Python's float() give them.
double parse_double(std::string_view text);

// The shortest decimal digits that read back as `v` (finite, not negative): v is
// 0.DIGITS x 10^point, DIGITS without trailing zeros ("0" for zero).
struct ShortestDecimal {
  std::string digits;
  int point;
};
ShortestDecimal shortest_decimal(double v);

}  // namespace korvel::json
