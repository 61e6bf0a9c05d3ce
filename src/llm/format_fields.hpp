#pragma once
// The replacement-field grammar of format strings, as Python's str.format and
// string.Formatter().parse read it: literal text, "{{" and "}}" for literal braces, and fields
// "{name!conversion:format}" whose format part may nest further fields.

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/invalid_value.hpp"

namespace korvel::llm {

// A template that breaks the grammar; the message is Python's own for the same fault.
class FormatStringError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// Field names of the top-level replacement fields, in order; "" for an automatically
// numbered field. Fields nested in the format part of another field are not listed.
std::vector<std::string> format_field_names(std::string_view tmpl);

// Placeholder roots: each non-empty field name cut at its first "." and then at its first "[".
std::set<std::string> placeholder_roots(std::string_view tmpl);

}  // namespace korvel::llm
