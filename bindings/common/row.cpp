/*
 * Exposes query results as Row objects: a tuple of column names and a tuple of values at matching
 * positions. rows_to_list builds the names tuple once and make_row converts each cell with
 * from_value, so all rows of a result share that tuple. py::cast to Row needs bind_row to have run
 * in a loaded module. Indexing takes a column name, a slice or an integer.
 */
#include "common/row.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/call.hpp"
#include "common/sql_value.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

bool same_ascii_lowercase(const std::string& a, const std::string& b) {
  // tolower needs unsigned char values; passing a negative char would be undefined behaviour.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

py::object item(const Row& r, py::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    const std::string name = py::str(key);
    // The first match wins, so with duplicate columns the earliest is returned; "ID" finds a
    // column named "id".
    for (std::size_t i = 0; i < r.names.size(); ++i)
      if (same_ascii_lowercase(py::str(r.names[i]), name)) return r.values[i];
    throw py::index_error("No item with that key");
  }
  // A slice gives a plain tuple of values, not a Row.
  if (PySlice_Check(key.ptr())) return r.values[py::reinterpret_borrow<py::slice>(key)];
  if (!PyIndex_Check(key.ptr())) throw py::index_error("Index must be int or string");
  // An int too large for Py_ssize_t raises IndexError here, not OverflowError.
  Py_ssize_t i = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  const auto n = static_cast<Py_ssize_t>(r.values.size());
  // Counts from the end: -1 in a three-column row becomes 2.
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw py::index_error("Index out of range.");
  return r.values[static_cast<std::size_t>(i)];
}

}  // namespace

void bind_row(py::module_& m) {
  py::class_<Row>(m, "Row")
      .def("__len__", [](const Row& r) { return r.values.size(); })
      .def("__getitem__", &item)
      .def("__iter__", [](const Row& r) { return py::iter(r.values); })
      .def("keys", [](const Row& r) { return py::list(r.names); })
      .def("__eq__",
           [](const Row& a, py::handle other) -> py::object {
             // NotImplemented lets Python try the other operand, then fall back to identity.
             if (!py::isinstance<Row>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             const auto& b = other.cast<const Row&>();
             return py::bool_(a.names.equal(b.names) && a.values.equal(b.values));
           })
      .def("__hash__", [](const Row& r) { return py::hash(r.names) ^ py::hash(r.values); })
      .def("__repr__", [](const Row& r) {
        // With duplicate column names the dict keeps only the last value, so repr shows fewer
        // pairs.
        py::object pairs = call(py::module_::import("builtins").attr("zip"), {r.names, r.values});
        return "<Row " + std::string(py::repr(py::dict(pairs))) + ">";
      });
}

py::tuple column_names(const std::vector<std::string>& columns) {
  py::tuple names(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) names[i] = py::str(columns[i]);
  return names;
}

py::object make_row(const store::ResultSet& rows, std::size_t r, const py::tuple& names) {
  py::tuple values(rows.width());
  for (std::size_t c = 0; c < rows.width(); ++c) values[c] = from_value(rows.at(r, c), (*rows.columns)[c]);
  return py::cast(Row{names, std::move(values)});
}

py::list rows_to_list(const store::ResultSet& rows) {
  py::list out(rows.size());
  py::tuple names = column_names(rows);
  for (std::size_t r = 0; r < rows.size(); ++r) out[r] = make_row(rows, r, names);
  return out;
}

}  // namespace korvel::bind
