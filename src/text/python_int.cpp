/*
 * Reads base-10 integer text the way Python's int() does and builds int()'s ValueError messages.
 * parse_python_int checks the whole form before the digit limit, and int_refusal_message picks the
 * message from the read it returned.
 */
#include "text/python_int.hpp"

#include <climits>

#include "text/repr.hpp"
#include "text/unicode.hpp"

namespace korvel::text {

PythonInt parse_python_int(std::string_view raw, std::size_t max_digits) {
  const std::string_view s = strip_number_text(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that the lowest 64-bit value parses too.
  std::int64_t value = 0;
  bool fits = true;
  std::size_t count = 0;
  bool after_underscore = false;
  std::string digits;
  while (i < s.size()) {
    std::size_t next = i;
    const char32_t cp = next_code_point(s, next);
    if (cp == U'_') {
      if (count == 0 || after_underscore) return {};
      after_underscore = true;
    } else if (const int digit = decimal_value(cp); digit >= 0) {
      // Checked before multiplying: once value * 10 - digit would fall below INT64_MIN, fits turns
      // false and value stops changing, while digits are still counted and kept.
      if (value < (INT64_MIN + digit) / 10) fits = false;
      if (fits) value = value * 10 - digit;
      // Leading zeros are skipped, so "007" keeps "7" and "000" keeps nothing, which becomes "0"
      // below.
      if (!digits.empty() || digit != 0) digits.push_back(static_cast<char>('0' + digit));
      ++count;
      after_underscore = false;
    } else {
      return {};
    }
    i = next;
  }
  if (count == 0 || after_underscore) return {};
  PythonInt out;
  out.digits = count;
  if (max_digits != 0 && count > max_digits) {
    out.read = IntRead::kTooManyDigits;
    return out;
  }
  out.read = IntRead::kInteger;
  out.decimal = digits.empty() ? "0" : (negative ? "-" : "") + digits;
  // INT64_MIN cannot be negated, so "9223372036854775808" gets no value while
  // "-9223372036854775808" does.
  if (fits && (negative || value != INT64_MIN)) out.value = negative ? value : -value;
  return out;
}

std::string invalid_int_message(std::string_view text) {
  return "invalid literal for int() with base 10: " + std::string(head(repr(text), 200));
}

std::string int_digits_message(std::size_t digits, std::size_t limit) {
  return "Exceeds the limit (" + std::to_string(limit) + " digits) for integer string conversion: value has " +
         std::to_string(digits) + " digits; use sys.set_int_max_str_digits() to increase the limit";
}

std::string int_refusal_message(const PythonInt& parsed, std::string_view text, std::size_t max_digits) {
  if (parsed.read == IntRead::kTooManyDigits) return int_digits_message(parsed.digits, max_digits);
  return invalid_int_message(text);
}

}  // namespace korvel::text
