#include "common/pybind11_internals.hpp"

namespace py = pybind11;

namespace korvel::bind {

py::handle bound_type(const std::type_info& type) { return py::detail::get_type_handle(type, false); }

void translate_active_exception() { py::detail::try_translate_exceptions(); }

void define_module_once(py::module_ module, const std::function<void(py::module_&)>& define) {
  // The same steps as PYBIND11_MODULE_EXEC, without its catch.
  py::detail::ensure_internals();
  if (py::detail::get_cached_module(module.attr("__spec__").attr("name"))) return;
  define(module);
  py::detail::cache_completed_module(module);
}

}  // namespace korvel::bind
