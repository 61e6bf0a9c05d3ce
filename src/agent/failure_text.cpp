/*
 * Joins an error's class name, ": " and its text cut to kErrorTextCodePoints code points.
 */
#include "agent/failure_text.hpp"

#include "text/unicode.hpp"

namespace korvel::agent {

std::string failure_text(const ErrorText& error) {
  std::string out = error.class_name;
  out += ": ";
  out += text::head(error.text, kErrorTextCodePoints);
  return out;
}

}  // namespace korvel::agent
