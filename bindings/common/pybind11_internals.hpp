#pragma once
// Everything this library takes from pybind11's `detail` namespace, which any pybind11 release
// may change. Each entry says why the public API (of the pinned pybind11 3.1) does not serve;
// read them first when pybind11 moves.
//
//   if (py::handle type = korvel::bind::bound_type(typeid(Slot))) ...   // bound already
//
// One use lives elsewhere: coro.hpp specialises detail::type_caster for Coro. That is the way
// pybind11's documentation gives to convert a type of one's own, the specialisation has to be
// in that namespace, and it must be seen wherever a function returning a Coro is bound; so it
// stays beside Coro.

#include <pybind11/pybind11.h>

#include <functional>
#include <typeinfo>

namespace korvel::bind {

// The Python class bound for the C++ type `type` (by whichever loaded module binds it), or a null
// handle when none is. py::type::of<T>() finds the class too, but throws for a type not bound
// yet, which here is an ordinary answer: the test runs on every argument of some calls.
pybind11::handle bound_type(const std::type_info& type);

// Sets Python's error for the C++ exception being handled (call it inside a catch block): the
// calling module's translators first, then pybind11's own, as for an exception that leaves a
// bound function. pybind11 runs them publicly only for such exceptions; the coroutine bridge and
// the module entry meet C++ errors elsewhere.
void translate_active_exception();

// Runs `define` on the module object being executed, as PYBIND11_MODULE's exec slot does: with
// pybind11's internals set up, and once per interpreter (a module imported again is the one
// pybind11 cached, already defined). PYBIND11_MODULE itself would turn every error of `define`
// into ImportError; here errors propagate to the caller.
void define_module_once(pybind11::module_ module, const std::function<void(pybind11::module_&)>& define);

}  // namespace korvel::bind
