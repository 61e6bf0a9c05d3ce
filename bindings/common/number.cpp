/*
 * Converts host values to C++ numbers with the CPython calls behind int(), float() and
 * operator.index(), keeping the host's error classes and messages. Each conversion yields a Python
 * int. exact then narrows it to 64 bits or rejects it with OverflowError, and saturated clamps it
 * instead. The Field and IntArgument overloads check the type first, so their errors name the
 * caller's field or argument.
 */
#include "common/number.hpp"

#include <climits>

#include "common/argument_errors.hpp"
#include "common/call.hpp"
#include "common/errors.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

// An int as a 64-bit value, or OverflowError naming `what`.
std::int64_t exact(const py::object& as_int, const char* what) {
  int overflow = 0;
  // Out of range does not raise: it sets overflow to 1 or -1 and returns -1. Since -1 is also a
  // valid result, only a pending error marks a real failure.
  const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) {
    // %R inserts the int's repr, so to_int64(2**64, "row id") raises "row id 18446744073709551616
    // does not fit in a 64-bit signed integer".
    PyErr_Format(PyExc_OverflowError, "%s %R does not fit in a 64-bit signed integer", what,
                 as_int.ptr());
    throw py::error_already_set();
  }
  return v;
}

// An int as the nearest 64-bit value.
std::int64_t saturated(const py::object& as_int) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Clamps instead of raising: 2**70 gives INT64_MAX and -2**70 gives INT64_MIN.
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  return v;
}

py::object host_index(py::handle value) { return steal(PyNumber_Index(value.ptr())); }

// An __index__ that raises or returns no int keeps its own error, as operator.index() gives it.
py::object argument_index(py::handle value, IntArgument argument) {
  // Checked first so that a float or str gets the call-style TypeError naming the argument. An
  // object with __index__ still reaches PyNumber_Index and keeps whatever error its __index__
  // raises.
  if (!PyIndex_Check(value.ptr()))
    raise_error(PyExc_TypeError, argument_type_message(argument.function, argument.name, "int", value));
  return host_index(value);
}

}  // namespace

py::object to_int(py::handle value) { return steal(PyNumber_Long(value.ptr())); }

std::int64_t to_int64(py::handle value, const char* what) { return exact(to_int(value), what); }

std::int64_t to_int64_saturated(py::handle value) { return saturated(to_int(value)); }

double to_float(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const py::object as_float = steal(PyNumber_Float(value.ptr()));
  return PyFloat_AS_DOUBLE(as_float.ptr());
}

double to_double(py::handle value) {
  // -1.0 is both a real value and the error signal, so the pending error decides. A str has
  // neither __float__ nor __index__ and fails with TypeError.
  const double out = PyFloat_AsDouble(value.ptr());
  if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

std::int64_t index_saturated(py::handle value) { return saturated(host_index(value)); }

std::int64_t index_int64(py::handle value, const char* what) { return exact(host_index(value), what); }

std::int64_t index_int64(py::handle value, IntArgument argument) {
  return exact(argument_index(value, argument), argument.name);
}

std::int64_t index_saturated(py::handle value, Field field) {
  if (!PyIndex_Check(value.ptr()))
    raise_error(PyExc_TypeError, std::string(field.name) + " must be an integer, got " + type_name(value));
  return saturated(host_index(value));
}

std::optional<std::int64_t> index_saturated_or_none(py::handle value, Field field) {
  if (value.is_none()) return std::nullopt;
  if (!PyIndex_Check(value.ptr()))
    raise_error(PyExc_TypeError, std::string(field.name) + " must be an integer or None, got " + type_name(value));
  return saturated(host_index(value));
}

double to_float(py::handle value, Field field) {
  try {
    return to_float(value);
  } catch (py::error_already_set& e) {
    // Only TypeError and ValueError become the field's message; an OverflowError, as
    // float(10**400) raises, propagates unchanged.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    const py::object cause = e.value();
    raise_from(call(PyExc_TypeError, {py::str(std::string(field.name) + " must be a number, got " + type_name(value))}),
               cause);
  }
}

std::size_t int_max_str_digits() {
  return call(py::module_::import("sys").attr("get_int_max_str_digits"), {}).cast<std::size_t>();
}

}  // namespace korvel::bind
