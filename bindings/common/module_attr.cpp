#include "common/module_attr.hpp"

namespace py = pybind11;

namespace korvel::bind {

py::module_ module_named(py::handle dotted) {
  // sys.modules is read directly: this runs on hot paths (every chat call), where going through
  // the import machinery for a module that is already loaded would cost more than the call.
  PyObject* loaded = PyImport_GetModule(dotted.ptr());
  if (loaded != nullptr) return py::reinterpret_steal<py::module_>(loaded);
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* imported = PyImport_Import(dotted.ptr());
  if (imported == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::module_>(imported);
}

py::module_ module_named(const char* dotted) { return module_named(py::str(dotted)); }

}  // namespace korvel::bind
