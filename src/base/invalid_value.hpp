#pragma once
// The error of a value that a caller handed to the core and that the core refuses: malformed,
// out of range, missing. Areas derive their own kinds from it (a vector of the wrong width, a
// malformed format string); the bindings map every one of them to the caller's value error.

#include <stdexcept>

namespace korvel {

class InvalidValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace korvel
