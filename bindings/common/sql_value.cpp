#include "common/sql_value.hpp"

#include "common/call.hpp"
#include "common/errors.hpp"
#include "common/simple_buffer.hpp"
#include "common/text.hpp"

namespace py = pybind11;

namespace korvel::bind {

using store::ErrorClass;

namespace {

[[noreturn]] void refuse(py::handle obj, const std::string& parameter) {
  throw store::DatabaseError(ErrorClass::kProgramming,
                             "Error binding parameter " + parameter + ": type '" +
                                 std::string(py::str(py::type::handle_of(obj).attr("__name__"))) +
                                 "' is not supported");
}

}  // namespace

store::Value to_value(py::handle obj, std::size_t position) {
  if (obj.is_none()) return std::monostate{};
  if (PyLong_Check(obj.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow) raise_error(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(n);
  }
  if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  if (PyUnicode_Check(obj.ptr())) return std::string(utf8(obj));
  if (PyObject_CheckBuffer(obj.ptr())) {
    SimpleBuffer buffer;
    if (!buffer.request(obj)) throw py::error_already_set();
    return store::Blob{std::string(buffer.bytes())};
  }
  if (PyIndex_Check(obj.ptr()))
    return to_value(steal(PyNumber_Index(obj.ptr())), position);
  refuse(obj, std::to_string(position));
}

store::Value to_named_value(py::handle obj, std::string_view name) {
  try {
    return to_value(obj, 0);
  } catch (const store::DatabaseError&) {
    refuse(obj, "'" + std::string(name) + "'");
  }
}

store::Value to_item_value(py::handle obj, std::string_view sequence, std::size_t index) {
  try {
    return to_value(obj, 0);
  } catch (const store::DatabaseError&) {
    refuse(obj, "'" + std::string(sequence) + "[" + std::to_string(index) + "]'");
  }
}

store::Params to_params(py::handle parameters, const ParameterNames& names) {
  store::Params params;
  if (parameters.is_none()) return params;
  if (PyDict_Check(parameters.ptr())) {
    const bool exact = PyDict_CheckExact(parameters.ptr());
    const std::vector<std::optional<std::string>> wanted = names();
    params.positional.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!wanted[i])
        throw store::DatabaseError(ErrorClass::kProgramming,
                                   "Binding " + std::to_string(i + 1) +
                                       " has no name, but you supplied a dictionary (which has only names).");
      const std::string_view key = std::string_view(*wanted[i]).substr(1);  // without its ':', '@' or '$'
      const py::str name(key.data(), key.size());
      // A reference of our own to each value: its conversion may run host code that changes the
      // mapping.
      PyObject* value = nullptr;
      if (exact) {
        if (PyDict_GetItemRef(parameters.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
      } else {
        value = PyObject_GetItem(parameters.ptr(), name.ptr());
        if (!value) {
          if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
          PyErr_Clear();
        }
      }
      if (!value)
        throw store::DatabaseError(ErrorClass::kProgramming,
                                   "You did not supply a value for binding parameter :" + std::string(key) + ".");
      params.positional.push_back(to_value(steal(value), i + 1));
    }
    return params;
  }
  if (PyUnicode_Check(parameters.ptr()) || !PySequence_Check(parameters.ptr()))
    throw store::DatabaseError(ErrorClass::kProgramming, "parameters are of unsupported type");
  // Read by position, as Python's sqlite3 reads them: a sequence that an item's conversion
  // shortens fails on the first position it no longer has.
  const Py_ssize_t size = PySequence_Size(parameters.ptr());
  if (size < 0) throw py::error_already_set();
  params.positional.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    const py::object item = steal(PySequence_GetItem(parameters.ptr(), i));
    params.positional.push_back(to_value(item, static_cast<std::size_t>(i) + 1));
  }
  return params;
}

py::object from_value(const store::Value& v, const std::string& column) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return py::int_(*n);
  if (auto* d = std::get_if<double>(&v)) return py::float_(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    PyObject* text = PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "strict");
    if (!text) {
      PyErr_Clear();
      throw store::DatabaseError(ErrorClass::kOperational,
                                 "Could not decode to UTF-8 column '" + column + "' with text '" + *s + "'");
    }
    return py::reinterpret_steal<py::object>(text);
  }
  if (auto* b = std::get_if<store::Blob>(&v)) return py::bytes(b->bytes);
  return py::none();
}

}  // namespace korvel::bind
