#pragma once
// Names that a module looks up at each use: read from the module's own attributes at call
// time, so that a host or a test can replace them.

#include <pybind11/pybind11.h>

#include <string>

namespace korvel::bind {

// The module object of a dotted name (already imported; imports it otherwise).
pybind11::module_ module_named(const char* dotted);

// module.<name>, read now.
inline pybind11::object module_attr(const char* dotted, const char* name) {
  return module_named(dotted).attr(name);
}

}  // namespace korvel::bind
