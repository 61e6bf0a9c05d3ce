#pragma once
// The one mapping of the core's errors onto Python's exception classes.
//
// Every module built with KORVEL_MODULE (module_entry.hpp) registers it once, as a translator
// local to the module, so a binding simply lets core errors fly:
//
//   m.def("upsert_session", [](py::object conn, ...) {
//     auto db = korvel::bind::as_database(conn);
//     korvel::bind::WithoutGil nogil;
//     korvel::store::upsert_session(*db, ...);   // a store::DatabaseError reaches Python as
//   });                                          // the sqlite3 class with its error code
//
// The core throws its own few types; this file decides their Python classes:
//   store::DatabaseError, store::SqliteError -> sqlite3.OperationalError, IntegrityError, ...
//                                               (sqlite_errorcode and sqlite_errorname set)
//   ForeignDatabaseError                      -> the error the foreign connection raised
//                                               (either kind, when raised while undoing a write
//                                               that failed: that write's error as __context__)
//   vector::IndexFileError, filesystem_error  -> OSError with errno (FileNotFoundError, ...)
//   knowledge::Base64Error                    -> binascii.Error (a ValueError)
//   knowledge::UnresolvedFileUri              -> ValueError raised from its OSError (errno, file name)
//   knowledge::HomeDirectoryUnknown           -> RuntimeError
//   korvel::InvalidValue and its kinds        -> ValueError
//   korvel::BrokenInvariant and its kinds     -> AssertionError
//   sources::SourceError                      -> ValueError, TypeError, AttributeError, OverflowError
//   json::Error                               -> ValueError (json.JSONDecodeError with its position
//                                                through raise_json_error, which knows the text)
//   search::RecallError                       -> IndexError, KeyError (the key as its argument),
//                                                TypeError, ValueError, OverflowError
//   llm::MissingApiKey                        -> RuntimeError
// An error that came from Python (py::error_already_set) passes through untouched.
//
// The other way round, host_error_kind tells a pipeline of the core which kind of host error a
// step raised; a binding's steps get it by deriving from HostClassed:
//
//   class HostDeciderSteps final : public korvel::bind::HostClassed<conv::DeciderSteps> { ... };
//
// (A binding's class that implements a core interface over the host's objects is named Host and
// the interface's name: HostDeciderSteps, HostChatMessages, HostDatabase.)

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>

#include "base/host_error.hpp"
#include "json/reader.hpp"

namespace korvel::bind {

// Registers the mapping for the calling module. KORVEL_MODULE calls it; nothing else should.
void register_error_mapping();

// Sets Python's error indicator for `error`: a Python error as it is, a C++ one as the mapping
// (or pybind11's own translators) says.
void set_python_error(std::exception_ptr error);

// The same, as an exception object that can be thrown, kept or handed to __exit__.
pybind11::error_already_set python_error(std::exception_ptr error);

// `raise error`, for an exception instance: raised with its own class (the one OSError(errno, ...)
// picked from errno, a subclass a host made), its __traceback__ kept, and, as the statement
// does, the exception that the calling Python code is handling, if any, as its __context__.
[[noreturn]] void raise_instance(pybind11::handle error);

// The same, only setting Python's error indicator: for code that reports an error by what it
// returns (a C slot of the coroutine bridge, the error mapping).
void set_error_instance(pybind11::handle error);

// `raise error from cause`: `error` and `cause` are exception instances. `cause` also becomes the
// __context__, unless the calling Python code is handling an exception, which does (as above).
[[noreturn]] void raise_from(pybind11::handle error, pybind11::handle cause);

// The exception object of `error` as an `except` clause would see it: a Python error's own
// object, which stays raisable (python_error may restore an error only once), or the object the
// mapping makes of a C++ one.
pybind11::object error_object(const std::exception_ptr& error);

// Raises Python's `type` (PyExc_RuntimeError, ...) with `message`.
[[noreturn]] void raise_error(PyObject* type, const std::string& message);

// The name of `value`'s type as Python's own error messages write it (the type's tp_name:
// "int", "NoneType", "numpy.ndarray").
inline std::string type_name(pybind11::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The `__name__` of `value`'s type ("ndarray" where type_name says "numpy.ndarray").
inline std::string short_type_name(pybind11::handle value) {
  return pybind11::str(pybind11::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// Raises Python's error for a JSON reader error about `text`, whose positions count in the str
// `str`: json.JSONDecodeError with its line, column and position, RecursionError for too deep
// a nesting, ValueError for too many integer digits.
[[noreturn]] void raise_json_error(const json::Error& error, std::string_view text, pybind11::handle str);

// A str of a C++ error message; lone surrogates in their "surrogatepass" form come back as
// they were, and bytes that are not UTF-8 (stored text quoted in a message) read as U+FFFD
// rather than turning the error into a UnicodeDecodeError.
pybind11::str message_str(std::string_view what);

// How the host classes an error that a step raised, as an `except` clause would see it: a Python
// error by its class, a C++ one by the class the mapping above gives it.
HostErrorKind host_error_kind(const std::exception_ptr& error);

// A core steps interface whose errors the host classes.
template <class Steps>
class HostClassed : public Steps {
 public:
  HostErrorKind classify(const std::exception_ptr& error) override { return host_error_kind(error); }
};

}  // namespace korvel::bind
