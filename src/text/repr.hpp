#pragma once
// Python's repr() of a str, for error messages that show a value as Python would.

#include <string>
#include <string_view>

namespace korvel::text {

// repr(s): in single quotes, or in double quotes when s holds a single quote and no double
// quote; the backslash, the enclosing quote, and non-printable characters backslash-escaped
// (\t \n \r, \xhh, \uhhhh, \Uhhhhhhhh). Lone surrogates in their "surrogatepass" form are
// escaped as \udxxx, as Python shows them.
std::string repr(std::string_view s);

}  // namespace korvel::text
