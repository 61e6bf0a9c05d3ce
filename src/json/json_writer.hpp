#pragma once
// Writes JSON text exactly as Python's json.dumps(value, ensure_ascii=False) does with its
// default separators: ", " between items, ": " after keys, the same escapes, text other than
// control characters written as itself, floats as Python's repr writes them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::json {

// Python's repr() of a float: the shortest text that reads back to the same double, in
// fixed notation for decimal exponents from -4 to 15 and with "e" otherwise; "nan", "inf" and
// "-inf" for the non-finite values (JsonWriter writes those as NaN, Infinity, -Infinity).
std::string float_repr(double v);

// Appends the JSON string literal of `utf8`, quotes included.
void append_quoted(std::string& out, std::string_view utf8);

// Streams one value into text. Calls must form one well-nested value; keys are written with
// key() before each member's value.
class JsonWriter {
 public:
  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void integer_digits(std::string_view digits);  // an integer of any size, as decimal digits
  void number(double v);
  void string(std::string_view utf8);
  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  void key(std::string_view utf8);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // Per open container: whether an item was written yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace korvel::json
