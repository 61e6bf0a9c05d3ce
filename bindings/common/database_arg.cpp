#include "common/database_arg.hpp"

#include <climits>
#include <cstring>

namespace korvel::bind {

using store::ErrorClass;

namespace {

py::object sqlite3_class(ErrorClass cls) {
  py::module_ sqlite3 = py::module_::import("sqlite3");
  switch (cls) {
    case ErrorClass::Operational: return sqlite3.attr("OperationalError");
    case ErrorClass::Integrity: return sqlite3.attr("IntegrityError");
    case ErrorClass::Programming: return sqlite3.attr("ProgrammingError");
    case ErrorClass::Interface: return sqlite3.attr("InterfaceError");
    case ErrorClass::Data: return sqlite3.attr("DataError");
    case ErrorClass::Internal: return sqlite3.attr("InternalError");
    case ErrorClass::NotSupported: return sqlite3.attr("NotSupportedError");
    case ErrorClass::Database: return sqlite3.attr("DatabaseError");
  }
  return sqlite3.attr("DatabaseError");
}

// Messages may quote stored text that is not valid UTF-8; such bytes read as U+FFFD rather than
// turning the error into a UnicodeDecodeError.
py::str message_text(const char* what) {
  PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

ErrorClass class_of_python_error(const py::error_already_set& e) {
  py::module_ sqlite3 = py::module_::import("sqlite3");
  static const std::pair<const char*, ErrorClass> table[] = {
      {"OperationalError", ErrorClass::Operational}, {"IntegrityError", ErrorClass::Integrity},
      {"ProgrammingError", ErrorClass::Programming}, {"InterfaceError", ErrorClass::Interface},
      {"DataError", ErrorClass::Data},               {"InternalError", ErrorClass::Internal},
      {"NotSupportedError", ErrorClass::NotSupported}};
  for (const auto& [name, cls] : table)
    if (e.matches(sqlite3.attr(name))) return cls;
  return ErrorClass::Database;
}

// A DB-API connection that is not ours: every statement goes through its Python methods.
class PythonDatabase final : public store::Database {
 public:
  explicit PythonDatabase(py::handle conn) : conn_(py::reinterpret_borrow<py::object>(conn)) {}
  ~PythonDatabase() override {
    py::gil_scoped_acquire gil;
    conn_ = py::object();
  }

  store::ResultSet execute(std::string_view sql, const store::Params& params) override {
    py::gil_scoped_acquire gil;
    return guarded([&] {
      py::object args;
      if (params.by_name) {
        py::dict named;
        for (const auto& [k, v] : params.named) named[py::str(k)] = from_value(v);
        args = named;
      } else {
        py::tuple positional(params.positional.size());
        for (std::size_t i = 0; i < params.positional.size(); ++i)
          positional[i] = from_value(params.positional[i]);
        args = positional;
      }
      py::object cursor = conn_.attr("execute")(py::str(sql.data(), sql.size()), args);
      store::ResultSet result;
      auto columns = std::make_shared<std::vector<std::string>>();
      py::object description = cursor.attr("description");
      if (!description.is_none())
        for (py::handle d : description) columns->push_back(py::str(d[py::int_(0)]));
      result.columns = columns;
      for (py::handle row : cursor.attr("fetchall")()) {
        std::size_t i = 0;
        for (py::handle v : row) result.cells.push_back(to_value(v, ++i));
      }
      py::object lastrowid = cursor.attr("lastrowid");
      result.last_insert_rowid = lastrowid.is_none() ? 0 : lastrowid.cast<std::int64_t>();
      result.rowcount = cursor.attr("rowcount").cast<std::int64_t>();
      return result;
    });
  }

  void execute_script(std::string_view sql) override {
    py::gil_scoped_acquire gil;
    guarded([&] { return conn_.attr("executescript")(py::str(sql.data(), sql.size())); });
  }
  void commit() override {
    py::gil_scoped_acquire gil;
    guarded([&] { return conn_.attr("commit")(); });
  }
  void rollback() override {
    py::gil_scoped_acquire gil;
    guarded([&] { return conn_.attr("rollback")(); });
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

  py::object conn_;
};

}  // namespace

std::string_view utf8_view(const py::str& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

store::Value to_value(py::handle obj, std::size_t position) {
  if (obj.is_none()) return std::monostate{};
  if (PyLong_Check(obj.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
      throw py::error_already_set();
    }
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(n);
  }
  if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (PyObject_CheckBuffer(obj.ptr())) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
    auto n = static_cast<std::size_t>(info.size * info.itemsize);
    return store::Blob{std::string(static_cast<const char*>(info.ptr), n)};
  }
  if (PyIndex_Check(obj.ptr())) return to_value(py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr())), position);
  throw store::DatabaseError(ErrorClass::Programming,
                             "Error binding parameter " + std::to_string(position) + ": type '" +
                                 std::string(py::str(py::type::handle_of(obj).attr("__name__"))) +
                                 "' is not supported");
}

store::Params to_params(py::handle parameters) {
  store::Params params;
  if (parameters.is_none()) return params;
  if (PyDict_Check(parameters.ptr()) ||
      (!PyTuple_Check(parameters.ptr()) && !PyList_Check(parameters.ptr()) &&
       py::isinstance(parameters, py::module_::import("collections.abc").attr("Mapping")))) {
    params.by_name = true;
    py::dict named = py::dict(py::reinterpret_borrow<py::object>(parameters));
    for (auto item : named)
      params.named.emplace_back(py::str(item.first), to_value(item.second));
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
                                 "Could not decode to UTF-8 column '" + column + "' with text '" +
                                     *s + "'");
    }
    return py::reinterpret_steal<py::object>(text);
  }
  if (auto* b = std::get_if<store::Blob>(&v)) return py::bytes(b->bytes);
  return py::none();
}

py::tuple column_names(const store::ResultSet& rows) {
  py::tuple names(rows.width());
  for (std::size_t i = 0; i < rows.width(); ++i) names[i] = py::str((*rows.columns)[i]);
  return names;
}

py::object make_row(const store::ResultSet& rows, std::size_t r, const py::tuple& names) {
  py::tuple values(rows.width());
  for (std::size_t c = 0; c < rows.width(); ++c)
    values[c] = from_value(rows.at(r, c), (*rows.columns)[c]);
  return py::cast(Row{names, std::move(values)});
}

py::list rows_to_list(const store::ResultSet& rows) {
  py::list out(rows.size());
  py::tuple names = column_names(rows);
  for (std::size_t r = 0; r < rows.size(); ++r) out[r] = make_row(rows, r, names);
  return out;
}

std::shared_ptr<store::Database> as_database(py::handle conn) {
  // None would cast to an empty holder; as a foreign object it fails at its first method call.
  if (!conn.is_none()) {
    try {
      return py::cast<std::shared_ptr<store::Connection>>(conn);
    } catch (const py::cast_error&) {
    }
  }
  return std::make_shared<PythonDatabase>(conn);
}

void register_store_errors() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (ForeignDatabaseError& e) {
      e.error.restore();
    } catch (const store::SqliteError& e) {
      py::object error = sqlite3_class(e.error_class())(message_text(e.what()));
      error.attr("sqlite_errorcode") = e.code();
      error.attr("sqlite_errorname") = e.code_name();
      PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
    } catch (const store::DatabaseError& e) {
      PyErr_SetObject(sqlite3_class(e.error_class()).ptr(), message_text(e.what()).ptr());
    }
  });
}

}  // namespace korvel::bind
