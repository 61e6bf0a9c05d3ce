#include "common/module_attr.hpp"

namespace py = pybind11;

namespace korvel::bind {

py::module_ module_named(const char* dotted) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains(dotted)) return py::reinterpret_borrow<py::module_>(modules[dotted]);
  return py::module_::import(dotted);
}

}  // namespace korvel::bind
