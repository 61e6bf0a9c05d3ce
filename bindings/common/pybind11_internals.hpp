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

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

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

// ---- what a call that matched no overload is told (argument_errors.hpp) ---------------------

namespace korvel::bind {

// A parameter as a bound function's record holds it. pybind11 names unnamed parameters argN
// in its signatures; they take no keyword.
struct RecordParameter {
  std::string name;
  bool named = true;         // may be given by keyword (unless positional-only)
  bool has_default = false;
  bool accepts_none = true;  // pybind11 refuses None before conversion when false (a method's self)
};

// The parameter list of a pybind11 function, read from its record. pybind11 keeps it only in
// its `detail` function_record; its docstring shows names and types but not which parameter
// accepts None, and a default's text there is no sure end of the parameter.
struct FunctionRecord {
  std::string name;
  std::string signature;  // pybind11's text: "(conn: object, *, k: int = 5) -> list"
  pybind11::handle scope;  // the module or class it was defined in
  bool is_method = false;
  bool is_operator = false;  // answers NotImplemented when no overload matches
  bool overloaded = false;
  // pybind11 tries the overloads of a function without conversions, then once more with them,
  // but the second time only those with a positional parameter (self aside) that converts.
  bool retried_with_conversions = false;
  std::size_t positional = 0;       // how many parameters (self included) may be given by position
  std::size_t positional_only = 0;  // how many of those only by position
  bool var_positional = false;      // *args
  bool var_keyword = false;         // **kwargs
  std::vector<RecordParameter> parameters;  // every one but *args and **kwargs, in order
};

// The record of `function` (a function object of pybind11's), or nothing for any other object.
std::optional<FunctionRecord> function_record(pybind11::handle function);

// The parameter of the last resort overload below: the argument given at its place, or a null
// handle when the call gave fewer positional arguments.
struct LastResort {
  pybind11::handle value;
};

// Runs `append`, which must define one more overload of `function` through py::sibling, with
// two LastResort parameters, *args and **kwargs. Then the new overload matches any call: no
// keyword binds to those two parameters and they take a default when not given (set in the
// record: py::arg would give them names, and a method's self no default). Its LastResort
// parameters refuse to load in the pass without conversions, so it runs only after every other
// overload failed with conversions too; two of them, because pybind11 retries an overload with
// conversions only for a convertible positional parameter after a method's self. pybind11
// rewrites a function's docstring to list all overloads; `function` keeps its own.
void append_last_resort(pybind11::handle function, const std::function<void()>& append);

// Whether `value` loads as a parameter whose type the signature shows as `type`, conversions
// allowed, by pybind11's own type caster (detail::make_caster: no public API says what a
// parameter takes); nothing when `type` is none of the few types known here. `name` is the
// type as a message names it: float for the signature's "typing.SupportsFloat |
// typing.SupportsIndex", and so on.
struct ParameterType {
  bool loads;
  std::string name;
};
std::optional<ParameterType> load_as(std::string_view type, pybind11::handle value);

}  // namespace korvel::bind

namespace pybind11::detail {

template <>
struct type_caster<korvel::bind::LastResort> {
  PYBIND11_TYPE_CASTER(korvel::bind::LastResort, const_name("object"));
  bool load(handle src, bool convert);
  static handle cast(const korvel::bind::LastResort& v, return_value_policy, handle) {
    return v.value.inc_ref();
  }
};

}  // namespace pybind11::detail
