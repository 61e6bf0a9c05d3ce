/*
 * Turns the C++ errors that the core throws into Python exceptions, and Python exceptions back
 * into kinds that the core can act on. translate, registered once per module as pybind11's local
 * translator, rethrows an exception pointer, matches it by type, builds the Python exception (a
 * sqlite3 class, an OSError subclass chosen by errno, or a built-in class) and sets the error
 * indicator. set_python_error, python_error and error_object reuse that path to get an exception
 * object from any exception_ptr, and host_error_kind classifies that object. The raise_ helpers
 * set the indicator and then throw error_already_set, which pybind11 carries back to the Python
 * caller.
 */
#include "common/errors.hpp"

#include <filesystem>

#include "base/broken_invariant.hpp"
#include "base/invalid_value.hpp"
#include "common/call.hpp"
#include "common/database_arg.hpp"
#include "common/pybind11_internals.hpp"
#include "knowledge/errors.hpp"
#include "llm/client_settings.hpp"
#include "search/recall_error.hpp"
#include "sources/imported_session.hpp"
#include "store/database.hpp"
#include "text/python_int.hpp"
#include "vector/vector_file.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

// Gives the sqlite3 class of the same name for each ErrorClass; the return after the switch covers
// a value outside the enumerators.
py::object sqlite3_class(store::ErrorClass cls) {
  py::module_ sqlite3 = py::module_::import("sqlite3");
  switch (cls) {
    case store::ErrorClass::kOperational: return sqlite3.attr("OperationalError");
    case store::ErrorClass::kIntegrity: return sqlite3.attr("IntegrityError");
    case store::ErrorClass::kProgramming: return sqlite3.attr("ProgrammingError");
    case store::ErrorClass::kInterface: return sqlite3.attr("InterfaceError");
    case store::ErrorClass::kData: return sqlite3.attr("DataError");
    case store::ErrorClass::kInternal: return sqlite3.attr("InternalError");
    case store::ErrorClass::kNotSupported: return sqlite3.attr("NotSupportedError");
    case store::ErrorClass::kDatabase: return sqlite3.attr("DatabaseError");
  }
  return sqlite3.attr("DatabaseError");
}

// Each recall kind has its own built-in class; a value outside the enumerators falls back to
// ValueError.
PyObject* recall_error_class(search::RecallError::Kind kind) {
  using Kind = search::RecallError::Kind;
  switch (kind) {
    case Kind::kMissingColumn: return PyExc_IndexError;
    case Kind::kMissingKey: return PyExc_KeyError;
    case Kind::kType: return PyExc_TypeError;
    case Kind::kValue: return PyExc_ValueError;
    case Kind::kOverflow: return PyExc_OverflowError;
  }
  return PyExc_ValueError;
}

// Same scheme for source errors, with ValueError as the fallback.
PyObject* source_error_class(sources::SourceErrorKind cls) {
  switch (cls) {
    case sources::SourceErrorKind::kValue: return PyExc_ValueError;
    case sources::SourceErrorKind::kType: return PyExc_TypeError;
    case sources::SourceErrorKind::kAttribute: return PyExc_AttributeError;
    case sources::SourceErrorKind::kOverflow: return PyExc_OverflowError;
  }
  return PyExc_ValueError;
}

// The file name is decoded with the filesystem encoding; when that fails, the decode error is
// cleared and the raw bytes become the filename. Calling the class, rather than setting it, lets
// OSError pick its subclass from errno.
py::object os_error(int errno_value, const std::string& text, const std::string& path) {
  auto filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path.c_str()));
  if (!filename) {
    PyErr_Clear();
    filename = py::bytes(path);
  }
  return call(PyExc_OSError, {py::int_(errno_value), py::str(text), filename});
}

// An instance, so that the class that OSError(errno, ...) picks from errno (FileNotFoundError,
// PermissionError, ...) is the one raised.
void set_os_error(int errno_value, const std::string& text, const std::string& path) {
  set_error_instance(os_error(errno_value, text, path));
}

// __context__ set here is kept only when no exception is being handled; otherwise PyErr_SetObject
// in set_error_instance puts the handled one there, as `raise ... from` does.
void set_chained(py::handle error, py::handle cause) {
  // Both calls take a reference of their own.
  PyException_SetContext(error.ptr(), cause.inc_ref().ptr());
  PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
  set_error_instance(error);
}

// Raises a database error; one that the core raised while undoing another gets that other one
// as its __context__, which then stands where `raise` would put the exception being handled.
void set_database_error(py::handle error, const store::DatabaseError& e) {
  if (!e.context()) return set_error_instance(error);
  // The core's stored context may be a Python or a C++ error; error_object gives the object an
  // `except` clause would see for either.
  const py::object context = error_object(e.context());
  PyException_SetContext(error.ptr(), context.inc_ref().ptr());
  // PyErr_SetRaisedException takes over a reference, hence inc_ref, and it leaves __context__
  // alone, so the context set above is not replaced by the exception being handled.
  PyErr_SetRaisedException(error.inc_ref().ptr());
}

// ForeignDatabaseError is a DatabaseError, so it must be caught before the DatabaseError clause.
// An exception that matches no clause leaves translate, and pybind11 then tries its other
// translators.
void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (ForeignDatabaseError& e) {
    // Without a context, the foreign connection's own error is restored as it was, with its
    // traceback.
    if (!e.context()) return e.error.restore();
    set_database_error(e.error.value(), e);
  } catch (const store::SqliteError& e) {
    py::object error = call(sqlite3_class(e.error_class()), {message_str(e.what())});
    error.attr("sqlite_errorcode") = e.code();
    error.attr("sqlite_errorname") = e.code_name();
    set_database_error(error, e);
  } catch (const store::DatabaseError& e) {
    set_database_error(call(sqlite3_class(e.error_class()), {message_str(e.what())}), e);
  } catch (const vector::IndexFileError& e) {
    set_os_error(e.code().value(), e.action() + " (" + e.code().message() + ")", e.path());
  } catch (const std::filesystem::filesystem_error& e) {
    set_os_error(e.code().value(), e.code().message(), e.path1().string());
  } catch (const knowledge::Base64Error& e) {
    PyErr_SetObject(py::module_::import("binascii").attr("Error").ptr(), message_str(e.what()).ptr());
  } catch (const knowledge::UnresolvedFileUri& e) {
    // An empty cause path gives an OSError with no filename. The ValueError is then raised from
    // that OSError.
    const std::string& path = e.cause_path();
    py::object os = path.empty() ? call(PyExc_OSError, {py::int_(e.cause().value()), py::str(e.cause().message())})
                                 : os_error(e.cause().value(), e.cause().message(), path);
    set_chained(call(PyExc_ValueError, {message_str(e.what())}), os);
  } catch (const knowledge::HomeDirectoryUnknown& e) {
    PyErr_SetObject(PyExc_RuntimeError, message_str(e.what()).ptr());
  } catch (const InvalidValue& e) {
    PyErr_SetObject(PyExc_ValueError, message_str(e.what()).ptr());
  } catch (const BrokenInvariant& e) {
    PyErr_SetObject(PyExc_AssertionError, message_str(e.what()).ptr());
  } catch (const sources::SourceError& e) {
    PyErr_SetObject(source_error_class(e.error_class()), message_str(e.what()).ptr());
  } catch (const json::Error& e) {
    // Without the text it was read from there is no position to report.
    PyErr_SetObject(PyExc_ValueError, message_str(e.what()).ptr());
  } catch (const search::RecallError& e) {
    PyErr_SetObject(recall_error_class(e.kind()), message_str(e.what()).ptr());
  } catch (const llm::MissingApiKey& e) {
    PyErr_SetObject(PyExc_RuntimeError, message_str(e.what()).ptr());
  }
}

}  // namespace

void register_error_mapping() {
  // Once per module: a load that failed and is tried again must not stack a second translator.
  // Static state of this library is the module's own (each module links its own copy).
  static bool registered = false;
  if (registered) return;
  registered = true;
  py::register_local_exception_translator(&translate);
}

// A Python error is restored unchanged. Any other error is passed on while this catch still holds
// it as the active exception, which the translators then rethrow.
void set_python_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    translate_active_exception();
  }
}

py::error_already_set python_error(std::exception_ptr error) {
  // The constructor of error_already_set fetches the indicator that set_python_error has just set.
  set_python_error(std::move(error));
  return py::error_already_set();
}

void set_error_instance(py::handle error) {
  // PyErr_SetObject, not PyErr_SetRaisedException: only the former chains the handled exception.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

void raise_instance(py::handle error) {
  set_error_instance(error);
  throw py::error_already_set();
}

void raise_from(py::handle error, py::handle cause) {
  set_chained(error, cause);
  throw py::error_already_set();
}

py::object error_object(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set& e) {
    // value() gives the object without restoring it, so the same error_already_set can still be
    // raised later.
    return e.value();
  } catch (...) {
    return python_error(error).value();
  }
}

// The order of the checks decides subclasses: a KeyError is not a ValueError, so it reaches its
// own check. Whatever is not an Exception derives only from BaseException and counts as an
// interrupt.
HostErrorKind host_error_kind(const std::exception_ptr& error) {
  const py::object value = error_object(error);
  const auto is = [&](PyObject* cls) { return PyErr_GivenExceptionMatches(value.ptr(), cls) != 0; };
  if (is(PyExc_ValueError)) return HostErrorKind::kValue;
  if (is(PyExc_TypeError)) return HostErrorKind::kType;
  if (is(PyExc_KeyError)) return HostErrorKind::kKey;
  if (is(PyExc_Exception)) return HostErrorKind::kOther;
  return HostErrorKind::kInterrupt;  // KeyboardInterrupt, SystemExit, CancelledError, GeneratorExit
}

void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetObject(type, message_str(message).ptr());
  throw py::error_already_set();
}

void raise_json_error(const json::Error& error, std::string_view text, py::handle str) {
  // Each branch raises, so at most one runs. pos() is converted by char_offset into an offset in
  // `str`, so the reported position counts the same way as the str the caller passed.
  if (auto* e = dynamic_cast<const json::DecodeError*>(&error)) {
    py::object cls = py::module_::import("json").attr("JSONDecodeError");
    raise_instance(call(cls, {py::str(e->msg()), str, py::int_(json::char_offset(text, e->pos()))}));
  }
  if (auto* e = dynamic_cast<const json::DepthError*>(&error))
    raise_error(PyExc_RecursionError, std::string(e->what()) + " from a unicode string");
  if (auto* e = dynamic_cast<const json::IntDigitsError*>(&error))
    raise_error(PyExc_ValueError, text::int_digits_message(e->digits(), e->limit()));
  // Any other reader error, or a kind not matched above, becomes a plain ValueError.
  raise_error(PyExc_ValueError, error.what());
}

py::str message_str(std::string_view what) {
  // Lone surrogates that the message took from a str (in their "surrogatepass" form) come back
  // as they were; only other bytes that are not UTF-8 become U+FFFD.
  PyObject* text = PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "surrogatepass");
  if (text == nullptr) {
    PyErr_Clear();
    text = PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace");
  }
  // This is reached only when even "replace" decoding failed; the Python error that the decode set
  // stays set and is thrown.
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace korvel::bind
