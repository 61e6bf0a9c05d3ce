#include "text/python_int.hpp"

#include <climits>

#include "text/unicode.hpp"

namespace korvel::text {

namespace {

// Decimal digits come in runs of ten consecutive code points, zero first, and runs of one
// script may follow each other (the mathematical digits): the value is the offset from the
// start of the unbroken stretch of digits, modulo ten.
int digit_value(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp - U'0');
  char32_t start = cp;
  while (start > 0 && is_decimal(start - 1)) --start;
  return static_cast<int>((cp - start) % 10);
}

}  // namespace

PythonInt parse_python_int(std::string_view raw) {
  const std::string_view s = strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that the lowest 64-bit value parses too.
  std::int64_t value = 0;
  bool fits = true;
  bool any_digit = false;
  bool after_underscore = false;
  std::string digits;
  while (i < s.size()) {
    std::size_t next = i;
    const char32_t cp = next_code_point(s, next);
    if (cp == U'_') {
      if (!any_digit || after_underscore) return {};
      after_underscore = true;
    } else if (is_decimal(cp)) {
      const int digit = digit_value(cp);
      if (value < (INT64_MIN + digit) / 10) fits = false;
      if (fits) value = value * 10 - digit;
      if (!digits.empty() || digit != 0) digits.push_back(static_cast<char>('0' + digit));
      any_digit = true;
      after_underscore = false;
    } else {
      return {};
    }
    i = next;
  }
  if (!any_digit || after_underscore) return {};
  PythonInt out;
  out.is_integer = true;
  out.decimal = digits.empty() ? "0" : (negative ? "-" : "") + digits;
  if (fits && (negative || value != INT64_MIN)) out.value = negative ? value : -value;
  return out;
}

}  // namespace korvel::text
