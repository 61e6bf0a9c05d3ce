#include "common/database_arg.hpp"

#include "common/argument_errors.hpp"
#include "common/bound_type.hpp"
#include "common/call.hpp"
#include "common/gil.hpp"
#include "common/module_attr.hpp"
#include "common/number.hpp"
#include "common/sql_value.hpp"
#include "store/connection.hpp"

namespace py = pybind11;

namespace korvel::bind {

using store::ErrorClass;

namespace {

ErrorClass class_of_python_error(const py::error_already_set& e) {
  py::module_ sqlite3 = py::module_::import("sqlite3");
  static const std::pair<const char*, ErrorClass> table[] = {
      {"OperationalError", ErrorClass::kOperational}, {"IntegrityError", ErrorClass::kIntegrity},
      {"ProgrammingError", ErrorClass::kProgramming}, {"InterfaceError", ErrorClass::kInterface},
      {"DataError", ErrorClass::kData},               {"InternalError", ErrorClass::kInternal},
      {"NotSupportedError", ErrorClass::kNotSupported}};
  for (const auto& [name, cls] : table)
    if (e.matches(sqlite3.attr(name))) return cls;
  return ErrorClass::kDatabase;
}

// A DB-API connection that is not ours: every statement goes through its Python methods, with
// the GIL taken back for them.
class HostDatabase final : public store::Database {
 public:
  explicit HostDatabase(py::handle conn) : conn_(py::reinterpret_borrow<py::object>(conn)) {}
  ~HostDatabase() override {
    WithGil gil;
    conn_ = py::object();
  }

  store::ResultSet execute(std::string_view sql, const store::Params& params) override {
    WithGil gil;
    return guarded([&] {
      py::object args;
      if (params.by_name) {
        py::dict named;
        for (const auto& [k, v] : params.named) named[py::str(k)] = from_value(v);
        args = named;
      } else {
        py::tuple positional(params.positional.size());
        for (std::size_t i = 0; i < params.positional.size(); ++i) positional[i] = from_value(params.positional[i]);
        args = positional;
      }
      py::object cursor = call(conn_.attr(interned<"execute">()), {py::str(sql.data(), sql.size()), args});
      store::ResultSet result;
      auto columns = std::make_shared<std::vector<std::string>>();
      // A result that offers only fetchall() describes no columns: its rows name their own, as
      // mappings and row records with keys() do, and the first row's names are the columns.
      py::object description = attr_or(cursor, interned<"description">(), py::none());
      py::object rows = call(cursor.attr(interned<"fetchall">()), {});
      if (!description.is_none()) {
        for (py::handle d : description) columns->push_back(py::str(d[py::int_(0)]));
        for (py::handle row : rows) {
          std::size_t i = 0;
          for (py::handle v : row) result.cells.push_back(to_value(v, ++i));
        }
      } else {
        py::list names;
        for (py::handle row : rows) {
          if (columns->empty() && names.empty()) {
            names = new_list(call(row.attr(interned<"keys">()), {}));
            for (py::handle name : names) columns->push_back(py::str(name));
          }
          std::size_t i = 0;
          for (py::handle name : names) {
            py::object value = row[name];
            result.cells.push_back(to_value(value, ++i));
          }
        }
      }
      result.columns = columns;
      py::object lastrowid = attr_or(cursor, interned<"lastrowid">(), py::none());
      result.last_insert_rowid = lastrowid.is_none() ? 0 : index_int64(lastrowid, "lastrowid");
      result.rowcount = index_int64(attr_or(cursor, interned<"rowcount">(), py::int_(-1)), "rowcount");
      return result;
    });
  }

  void execute_script(std::string_view sql) override {
    WithGil gil;
    guarded([&] { return call(conn_.attr(interned<"executescript">()), {py::str(sql.data(), sql.size())}); });
  }
  // sqlite3's commit() and rollback() do nothing under autocommit=True, even inside a BEGIN or
  // SAVEPOINT of the host's: there the statements end the transaction.
  void commit() override { end<"commit">("COMMIT"); }
  void rollback() override { end<"rollback">("ROLLBACK"); }
  bool in_transaction() override {
    WithGil gil;
    return guarded([&] { return truthy(conn_.attr(interned<"in_transaction">())); });
  }
  // Read at each use, since the host may switch its connection's mode at any time: autocommit
  // False keeps a transaction open all the time, and the legacy modes (autocommit left to
  // isolation_level) begin one before a write, unless isolation_level is None. A connection
  // that names neither (a proxy of this library's own, say) is taken to begin none.
  bool begins_transactions() override {
    WithGil gil;
    return guarded([&] {
      const py::object autocommit = attr_or(conn_, interned<"autocommit">(), py::none());
      if (autocommit.ptr() == Py_True) return false;
      if (autocommit.ptr() == Py_False) return true;
      const py::object level = attr_or(conn_, interned<"isolation_level">(), py::none());
      return py::isinstance<py::str>(level);
    });
  }

 private:
  template <class F>
  auto guarded(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (py::error_already_set& e) {
      ErrorClass cls = class_of_python_error(e);
      std::string what = e.what();
      throw ForeignDatabaseError(cls, what, std::move(e));
    }
  }

  // Ends the open transaction: through the connection's method, or the statement where the
  // method does nothing.
  template <NameLiteral Method>
  void end(const char* statement) {
    WithGil gil;
    guarded([&] {
      if (attr_or(conn_, interned<"autocommit">(), py::none()).ptr() != Py_True)
        return call(conn_.attr(interned<Method>()), {});
      if (!truthy(conn_.attr(interned<"in_transaction">()))) return py::object(py::none());
      return call(conn_.attr(interned<"execute">()), {py::str(statement)});
    });
  }

  py::object conn_;
};

}  // namespace

void check_connection_arg(py::handle conn, std::string_view function) {
  if (!attr_or(conn, interned<"execute">(), py::none()).is_none()) return;
  if (attr_or(conn, interned<"search_vec">(), py::none()).is_none()) return;
  raise_error(PyExc_TypeError, argument_type_message(function, "conn", "a database connection", conn));
}

std::shared_ptr<store::Database> as_database(py::handle conn) {
  // None, a proxy of our connection and every other object go through their own methods.
  if (is_bound_instance<store::Connection>(conn)) return py::cast<std::shared_ptr<store::Connection>>(conn);
  return std::make_shared<HostDatabase>(conn);
}

}  // namespace korvel::bind
