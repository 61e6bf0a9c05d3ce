#pragma once
// Whether a host object is one of this library's own bound objects, judged by its real type.
//
//   if (korvel::bind::is_bound_instance<store::Connection>(conn)) ...   // run natively
//
// pybind11's casts are no such test: besides the bound class they take any object whose
// `_pybind11_conduit_v1_` hands over a C++ object, and a proxy whose __getattr__ forwards to a
// wrapped object forwards that too. isinstance() is none either: it believes `__class__`, which
// a transparent proxy reports as the wrapped object's class. A proxy that logs, traces or locks
// must see every call made through it, so only the object's own type counts here.

#include <pybind11/pybind11.h>

#include <typeinfo>

#include "common/pybind11_internals.hpp"

namespace korvel::bind {

// True when the type of `value` is the class bound for T (registered once the module that binds
// it has loaded), or, with `subclasses`, a subclass of it.
template <class T>
bool is_bound_instance(pybind11::handle value, bool subclasses = true) {
  const pybind11::handle bound = bound_type(typeid(T));
  if (!bound) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(bound.ptr());
  return subclasses ? PyType_IsSubtype(Py_TYPE(value.ptr()), type) != 0 : Py_TYPE(value.ptr()) == type;
}

}  // namespace korvel::bind
