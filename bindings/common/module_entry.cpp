#include "common/module_entry.hpp"

#include "common/argument_errors.hpp"
#include "common/errors.hpp"
#include "common/pybind11_internals.hpp"

namespace py = pybind11;

namespace korvel::bind {

int exec_module(PyObject* module, void (*define)(py::module_&)) {
  try {
    define_module_once(py::reinterpret_borrow<py::module_>(module), [define](py::module_& m) {
      register_error_mapping();
      define(m);
      install_argument_errors(m);
    });
    return 0;
  } catch (...) {
    set_python_error(std::current_exception());
  }
  return -1;
}

}  // namespace korvel::bind
