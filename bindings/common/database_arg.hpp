#pragma once
// Store values and connections crossing into Python: parameter conversion, rows, the error
// mapping onto the host's `sqlite3` exception classes, and `as_database`, which lets every store
// operation run on this library's own connection (natively) or on any DB-API connection object
// with the same `execute` interface (through Python calls).

#include <pybind11/pybind11.h>

#include <memory>

#include "store/connection.hpp"
#include "store/database.hpp"

namespace korvel::bind {

namespace py = pybind11;

// The UTF-8 text of a str, cached in the object: valid while the object lives.
std::string_view utf8_view(const py::str& text);

// One SQL parameter, as the host's sqlite3 driver binds it (None, int, float, str, bytes-like).
store::Value to_value(py::handle obj, std::size_t position = 0);
// A parameter sequence or mapping, as `execute(sql, parameters)` takes it.
store::Params to_params(py::handle parameters);
py::object from_value(const store::Value& v, const std::string& column = "");

// A row record: readable by position and by column name (ASCII case ignored), `keys()`,
// `dict(row)`; a missing name raises IndexError.
struct Row {
  py::tuple names;
  py::tuple values;
};
py::object make_row(const store::ResultSet& rows, std::size_t r, const py::tuple& names);
py::tuple column_names(const store::ResultSet& rows);
py::list rows_to_list(const store::ResultSet& rows);

// A host connection object as a `Database`: this library's own `Connection` directly, any
// other object through its `execute`, `executescript`, `commit` and `rollback` methods.
std::shared_ptr<store::Database> as_database(py::handle conn);

// Raised by the Python-backed `Database`: carries the host's original exception, which the
// error mapping restores unchanged.
class ForeignDatabaseError : public store::DatabaseError {
 public:
  ForeignDatabaseError(store::ErrorClass cls, const std::string& what, py::error_already_set error)
      : DatabaseError(cls, what), error(std::move(error)) {}
  py::error_already_set error;
};

// Maps store errors onto sqlite3.OperationalError, IntegrityError, ... (with `sqlite_errorcode`
// and `sqlite_errorname` set, as the host's driver sets them). Safe to call from every module.
void register_store_errors();

}  // namespace korvel::bind
