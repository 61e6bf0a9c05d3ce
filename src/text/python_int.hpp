#pragma once
// Integer literals as Python's int() reads text in base 10.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::text {

// What int(text) makes of a text.
enum class IntRead {
  kInteger,        // an integer
  kNotInteger,     // ValueError "invalid literal for int() with base 10: ..."
  kTooManyDigits,  // a literal with more digits than the host allows: ValueError "Exceeds the limit ..."
};

struct PythonInt {
  IntRead read = IntRead::kNotInteger;
  std::optional<std::int64_t> value;  // the integer, when it fits in 64 bits
  std::string decimal;                // str(int(text)): ASCII digits, "-" when negative
  std::size_t digits = 0;             // digits of a literal, leading zeros counted, underscores not

  bool is_integer() const { return read == IntRead::kInteger; }
};

// Parses text as Python's int() does for base 10: surrounding white space as int() drops it
// (strip_number_text), one optional sign, decimal digits of any script, single underscores
// between digits. A literal of more than `max_digits` digits is refused as the host refuses it
// (sys.get_int_max_str_digits(); 0 means no limit); a malformed text is refused as malformed
// whatever its length, as int() checks the form first.
PythonInt parse_python_int(std::string_view text, std::size_t max_digits);

// int()'s message for a text that is no integer literal: the text's repr(), cut to 200
// characters as int() cuts it.
std::string invalid_int_message(std::string_view text);

// int()'s message for a literal of `digits` digits beyond the host's `limit`.
std::string int_digits_message(std::size_t digits, std::size_t limit);

// int()'s ValueError message for `text`, which parse_python_int(text, max_digits) gave as
// `parsed` and refused: too many digits, or no integer literal.
std::string int_refusal_message(const PythonInt& parsed, std::string_view text, std::size_t max_digits);

}  // namespace korvel::text
