#pragma once
// What a status record keeps of an error that a host's step raised: the name of its class and the
// start of its text.

#include <cstddef>
#include <string>

namespace korvel::agent {

// What a step tells of an error: the name of its class and its text, both UTF-8 (a lone
// surrogate of the host's text in its three-byte form).
struct ErrorText {
  std::string class_name;
  std::string text;
};

inline constexpr std::size_t kErrorTextCodePoints = 160;

// "<class name>: <first 160 code points of the text>", the error of a failed step's entry.
std::string failure_text(const ErrorText& error);

}  // namespace korvel::agent
