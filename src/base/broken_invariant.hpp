#pragma once
// The error of a result that breaks a rule the core checks on what it was handed back (counts
// that must add up, an order that must hold); the bindings map it to the host's assertion error.

#include <stdexcept>

namespace korvel {

class BrokenInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace korvel
