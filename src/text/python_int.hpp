#pragma once
// Integer literals as Python's int() reads text in base 10.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::text {

// Parses text as Python's int() does for base 10: surrounding white space, one optional sign,
// decimal digits of any script, single underscores between digits.
struct PythonInt {
  bool is_integer = false;              // the text is an integer literal
  std::optional<std::int64_t> value;    // its value, when it fits in 64 bits
  std::string decimal;                  // str(int(text)): ASCII digits, "-" when negative
};
PythonInt parse_python_int(std::string_view text);

}  // namespace korvel::text
