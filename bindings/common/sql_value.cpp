/*
 * Converts values between Python objects and the store's Value, and builds the parameter list of a
 * statement from what execute() was given. to_params picks by_position or by_name, and both return
 * params.positional in the statement's order. Each value goes through to_value with its 1-based
 * position. to_named_value and to_item_value call to_value with position 0 and turn a
 * DatabaseError from it into the same refusal under the caller's name. from_value is the reverse
 * direction for a cell.
 */
#include "common/sql_value.hpp"

#include "common/call.hpp"
#include "common/errors.hpp"
#include "common/simple_buffer.hpp"
#include "common/text.hpp"
#include "store/cursor.hpp"

namespace py = pybind11;

namespace korvel::bind {

using store::ErrorClass;

namespace {

// `parameter` goes into the message as given: a bare position such as "3", or an already quoted
// name such as "'ids[2]'".
[[noreturn]] void refuse(py::handle obj, const std::string& parameter) {
  throw store::DatabaseError(ErrorClass::kProgramming, "Error binding parameter " + parameter + ": type '" +
                                                           type_name(obj) + "' is not supported");
}

// What a named placeholder bound by position will be in Python 3.14: an error.
void warn_named_by_position(std::size_t position, const std::string& name) {
  // Level 1: the warning names the caller's line, as sqlite3's does.
  if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                       "Binding %zu ('%s') is a named parameter, but you supplied a sequence which requires "
                       "nameless (qmark) placeholders. Starting with Python 3.14 an sqlite3.ProgrammingError "
                       "will be raised.",
                       position, name.c_str()) < 0)
    throw py::error_already_set();
}

// Walks the statement's names in order and reads no other key. A nameless parameter fails with its
// 1-based number.
store::Params by_name(py::handle parameters, const store::StatementParameters& wanted) {
  store::Params params;
  const bool exact = PyDict_CheckExact(parameters.ptr());
  params.positional.reserve(wanted.count());
  for (std::size_t i = 0; i < wanted.count(); ++i) {
    if (!wanted.names[i]) throw store::nameless_parameter_in_mapping(i + 1);
    // Drops the first character only, so ":id", "@id" and "$id" all look up "id".
    const std::string_view key = std::string_view(*wanted.names[i]).substr(1);  // without its ':', '@' or '$'
    const py::str name(key.data(), key.size());
    // A reference of our own to each value: its conversion may run host code that changes the
    // mapping.
    PyObject* value = nullptr;
    if (exact) {
      // PyDict_GetItemRef gives -1 on error, 0 when the key is absent (value stays null) and 1
      // with a new reference. An error is also routed to the missing-value check below.
      if (PyDict_GetItemRef(parameters.ptr(), name.ptr(), &value) < 0) value = nullptr;
    } else {
      value = PyObject_GetItem(parameters.ptr(), name.ptr());
    }
    if (!value) {
      // sqlite3 reads a LookupError of either lookup (a key whose comparison raises one, a
      // subclass's __getitem__) as the value missing; any other error is the caller's own.
      if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
      // Also clears nothing harmlessly when an exact dict simply lacked the key, with no exception
      // set.
      PyErr_Clear();
      throw store::missing_named_parameter(key);
    }
    // steal takes over the reference from either lookup, so the value lives through its
    // conversion.
    params.positional.push_back(to_value(steal(value), i + 1));
  }
  return params;
}

store::Params by_position(py::handle parameters, const store::StatementParameters& wanted) {
  store::Params params;
  // Read by position, as Python's sqlite3 reads them: a sequence that an item's conversion
  // shortens fails on the first position it no longer has.
  const Py_ssize_t size = PySequence_Size(parameters.ptr());
  if (size < 0) throw py::error_already_set();
  if (static_cast<std::size_t>(size) != wanted.count())
    throw store::wrong_parameter_count(wanted.count(), static_cast<std::size_t>(size));
  params.positional.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    const std::optional<std::string>& name = wanted.names[static_cast<std::size_t>(i)];
    // A name that does not start with '?' is a ':', '@' or '$' placeholder, so a numbered "?3"
    // draws no warning.
    if (name && (*name)[0] != '?') warn_named_by_position(static_cast<std::size_t>(i) + 1, *name);
    const py::object item = steal(PySequence_GetItem(parameters.ptr(), i));
    params.positional.push_back(to_value(item, static_cast<std::size_t>(i) + 1));
  }
  return params;
}

}  // namespace

// The order of checks decides the type: bool is a PyLong subclass, so True binds as 1, and a str
// is matched before the buffer check.
store::Value to_value(py::handle obj, std::size_t position) {
  if (obj.is_none()) return std::monostate{};
  if (PyLong_Check(obj.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // For example, 2**63 sets `overflow` and raises here, before any value is returned.
    if (overflow) raise_error(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
    // -1 is a valid result, so only a pending error marks a failed conversion.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(n);
  }
  if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  if (PyUnicode_Check(obj.ptr())) return std::string(utf8(obj));
  if (PyObject_CheckBuffer(obj.ptr())) {
    SimpleBuffer buffer;
    if (!buffer.request(obj)) throw py::error_already_set();
    // The bytes are copied into the Blob, so the value does not depend on the buffer after it is
    // released.
    return store::Blob{std::string(buffer.bytes())};
  }
  // The object's __index__ result is an int, so the recursive call takes the PyLong branch.
  if (PyIndex_Check(obj.ptr()))
    return to_value(steal(PyNumber_Index(obj.ptr())), position);
  refuse(obj, std::to_string(position));
}

store::Value to_named_value(py::handle obj, std::string_view name) {
  try {
    // Position 0 never reaches the caller: a refusal is raised again with `name`.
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

store::Params to_params(py::handle parameters, const store::StatementParameters& wanted) {
  PyObject* p = parameters.ptr();
  // Exact tuples and lists are tested first. A dict subclass that also passes PySequence_Check
  // still binds by name.
  if (PyTuple_CheckExact(p) || PyList_CheckExact(p) || (!PyDict_Check(p) && PySequence_Check(p)))
    return by_position(parameters, wanted);
  if (PyDict_Check(p)) return by_name(parameters, wanted);
  throw store::DatabaseError(ErrorClass::kProgramming, "parameters are of unsupported type");
}

py::object from_value(const store::Value& v, const std::string& column) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return py::int_(*n);
  if (auto* d = std::get_if<double>(&v)) return py::float_(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    // Strict decoding: bytes that are not UTF-8, including surrogatepass forms, are refused here.
    PyObject* text = PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "strict");
    if (!text) {
      // The host's decode error is cleared and replaced by the store's error, which names the
      // column and the raw text.
      PyErr_Clear();
      throw store::undecodable_text(column, *s);
    }
    return py::reinterpret_steal<py::object>(text);
  }
  if (auto* b = std::get_if<store::Blob>(&v)) return py::bytes(b->bytes);
  return py::none();
}

}  // namespace korvel::bind
