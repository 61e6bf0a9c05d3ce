#pragma once
// The entry point of every extension module, in place of PYBIND11_MODULE:
//
//   KORVEL_MODULE(vector_store, m) {
//     m.doc() = "...";
//     m.attr("EMBED_DIM") = ...;   // an error raised here reaches the importer as it is
//   }
//
// PYBIND11_MODULE turns every error raised while a module loads into
// ImportError("initialization failed"), so an importer that catches the error's own class (a
// ValueError about a setting, a failed template check) would miss it. Here the error keeps its
// class: a Python error as it was raised, a C++ one as the error mapping (errors.hpp) says. The
// module's error mapping is registered before the body runs; after it, every function the body
// defined gets Python's own messages for calls that fit none of them (argument_errors.hpp). A
// body that stops because a part of the host platform is not installed (korvel_algo, or a Python
// module of korvel_core) raises ImportError naming that part and what to install.

#include <pybind11/pybind11.h>

namespace korvel::bind {

// The module's Py_mod_exec slot: registers the error mapping, runs `define` once per
// interpreter, and reports a failure with the error's own class.
int exec_module(PyObject* module, void (*define)(pybind11::module_&));

}  // namespace korvel::bind

#define KORVEL_MODULE(name, variable)                                                             \
  static void korvel_define_##name(::pybind11::module_&);                                         \
  PYBIND11_MODULE_PYINIT(name)                                                                    \
  static int pybind11_exec_##name(PyObject* pm) {                                                 \
    return ::korvel::bind::exec_module(pm, &korvel_define_##name);                                \
  }                                                                                               \
  static void korvel_define_##name(::pybind11::module_& variable)
