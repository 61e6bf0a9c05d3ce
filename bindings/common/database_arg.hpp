#pragma once
// The `conn` argument of every store operation: this library's own connection, run natively, or
// any DB-API connection object with the same `execute` interface, run through Python calls.
//
//   m.def("upsert_session", [](py::object conn, py::object session_id, ...) {
//     auto db = korvel::bind::as_database(conn);           // with the GIL held
//     store::Value id = korvel::bind::to_value(session_id, 1);
//     korvel::bind::WithoutGil nogil;  // the foreign kind takes it back itself
//     store::upsert_session(*db, id, ...);
//   });

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace korvel::bind {

// `conn` as a Database: an instance of this library's `Connection` (or of a subclass) directly,
// any other object through its `execute`, `executescript`, `commit` and `rollback` methods and its
// `in_transaction` attribute: a proxy that wraps our connection too, so that it sees every call
// (None fails at the first use with AttributeError, as any object without them does). What
// `execute` returns needs only `fetchall()`: without a DB-API `description` its rows must name
// their columns (keys()).
std::shared_ptr<store::Database> as_database(pybind11::handle conn);

// The `conn` of a pipeline (run_korvel_extractors, retrieve_iterative, ...), before its first
// step: a vector index passed in its place (an object with `search_vec` and without `execute`)
// is a TypeError naming the argument and what it got, rather than an AttributeError deep inside
// a step. Anything else goes on to the steps, which a host may have replaced by ones that need
// no connection.
void check_connection_arg(pybind11::handle conn, std::string_view function);

// Raised by the Python-backed Database: carries the foreign connection's own error, which the
// error mapping raises again unchanged, while the core sees a DatabaseError of the same class.
class ForeignDatabaseError : public store::DatabaseError {
 public:
  ForeignDatabaseError(store::ErrorClass cls, const std::string& what, pybind11::error_already_set original)
      : DatabaseError(cls, what), error(std::move(original)) {}
  pybind11::error_already_set error;
};

}  // namespace korvel::bind
