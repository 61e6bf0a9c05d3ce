#include "common/module_entry.hpp"

#include "common/errors.hpp"

namespace py = pybind11;

namespace korvel::bind {

int exec_module(PyObject* module, void (*define)(py::module_&)) {
  try {
    py::detail::ensure_internals();
    register_error_mapping();
    auto m = py::reinterpret_borrow<py::module_>(module);
    if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      define(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (...) {
    set_python_error(std::current_exception());
  }
  return -1;
}

}  // namespace korvel::bind
