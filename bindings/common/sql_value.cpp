#include "common/sql_value.hpp"

#include "common/call.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace py = pybind11;

namespace korvel::bind {

using store::ErrorClass;

namespace {

[[noreturn]] void refuse(py::handle obj, const std::string& parameter) {
  throw store::DatabaseError(ErrorClass::Programming,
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
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
    auto n = static_cast<std::size_t>(info.size * info.itemsize);
    return store::Blob{std::string(static_cast<const char*>(info.ptr), n)};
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

store::Params to_params(py::handle parameters) {
  store::Params params;
  if (parameters.is_none()) return params;
  if (PyDict_Check(parameters.ptr()) ||
      (!PyTuple_Check(parameters.ptr()) && !PyList_Check(parameters.ptr()) &&
       py::isinstance(parameters, py::module_::import("collections.abc").attr("Mapping")))) {
    params.by_name = true;
    py::dict named = py::dict(py::reinterpret_borrow<py::object>(parameters));
    for (auto item : named) {
      const std::string key = py::str(item.first);
      params.named.emplace_back(key, to_named_value(item.second, key));
    }
    return params;
  }
  if (PyUnicode_Check(parameters.ptr()) || !PySequence_Check(parameters.ptr()))
    throw store::DatabaseError(ErrorClass::Programming, "parameters are of unsupported type");
  py::sequence seq = py::reinterpret_borrow<py::sequence>(parameters);
  params.positional.reserve(seq.size());
  std::size_t i = 0;
  for (py::handle item : seq) params.positional.push_back(to_value(item, ++i));
  return params;
}

py::object from_value(const store::Value& v, const std::string& column) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return py::int_(*n);
  if (auto* d = std::get_if<double>(&v)) return py::float_(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    PyObject* text = PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "strict");
    if (!text) {
      PyErr_Clear();
      throw store::DatabaseError(ErrorClass::Operational,
                                 "Could not decode to UTF-8 column '" + column + "' with text '" + *s + "'");
    }
    return py::reinterpret_steal<py::object>(text);
  }
  if (auto* b = std::get_if<store::Blob>(&v)) return py::bytes(b->bytes);
  return py::none();
}

}  // namespace korvel::bind
