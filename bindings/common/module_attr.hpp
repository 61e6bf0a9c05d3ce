#pragma once
// Names that a module looks up at each use: read from a module's attributes at call time, so
// that a host or a test can replace them.
//
//   using Self = korvel::bind::SelfModule<"korvel_core.llm.korvel_client">;
//   py::object chat_text = Self::attr<"chat_text">();      // the module's own name, read now
//   py::object sleep = korvel::bind::module_attr("time", "sleep");
//   py::object content = obj.attr(korvel::bind::interned<"content">());  // no new str per lookup
//   py::object title = korvel::bind::attr_or(ep, interned<"title">(), py::none());

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace korvel::bind {

// The module object of a dotted name (already imported; imports it otherwise).
pybind11::module_ module_named(const char* dotted);
pybind11::module_ module_named(pybind11::handle dotted);

// module.<name>, read now.
inline pybind11::object module_attr(const char* dotted, const char* name) {
  return module_named(dotted).attr(name);
}

template <std::size_t N>
struct NameLiteral {
  char text[N];
  constexpr NameLiteral(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
};

// An interned str made once for a literal: `obj.attr(interned<"content">())` on a hot path
// spares building and hashing a new str at every lookup. The reference is kept for the process.
template <NameLiteral L>
pybind11::handle interned() {
  static PyObject* const name = [] {
    PyObject* s = PyUnicode_InternFromString(L.text);
    if (s == nullptr) throw pybind11::error_already_set();
    return s;
  }();
  return name;
}

// The module a binding builds, seen as Python sees it: its attributes are read at each use, so
// a name that a host or a test replaced on the module is the one that runs.
template <NameLiteral Dotted>
struct SelfModule {
  static pybind11::module_ get() { return module_named(interned<Dotted>()); }

  template <NameLiteral Name>
  static pybind11::object attr() {
    return get().attr(interned<Name>());
  }
};

// getattr(obj, name, fallback): only a missing attribute gives the fallback; any other error
// raised while reading it (pybind11's getattr would drop those too) reaches the caller.
inline pybind11::object attr_or(pybind11::handle obj, pybind11::handle name, pybind11::handle fallback) {
  PyObject* value = nullptr;
  const int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
  if (found < 0) throw pybind11::error_already_set();
  return found == 1 ? pybind11::reinterpret_steal<pybind11::object>(value)
                    : pybind11::reinterpret_borrow<pybind11::object>(fallback);
}

}  // namespace korvel::bind
