#pragma once
// Result rows as Python sees them: records readable by position and by column name (ASCII case
// ignored), with keys(), so that dict(row) works; a missing name raises IndexError.
//
//   bind_row(m);                                    // once, by the module that owns the class
//   return korvel::bind::rows_to_list(result_set);  // any module, once the class is bound

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "store/database.hpp"

namespace korvel::bind {

struct Row {
  pybind11::tuple names;
  pybind11::tuple values;
};

// Registers Row as `m.Row`. The sqlite module does it; rows made elsewhere need it loaded.
void bind_row(pybind11::module_& m);

pybind11::tuple column_names(const std::vector<std::string>& columns);
inline pybind11::tuple column_names(const store::ResultSet& rows) {
  return rows.columns ? column_names(*rows.columns) : pybind11::tuple();
}
// Row `r` of `rows`; `names` is column_names(rows), made once for all the rows of a result.
pybind11::object make_row(const store::ResultSet& rows, std::size_t r, const pybind11::tuple& names);
pybind11::list rows_to_list(const store::ResultSet& rows);

}  // namespace korvel::bind
