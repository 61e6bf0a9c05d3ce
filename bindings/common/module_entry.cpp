#include "common/module_entry.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/argument_errors.hpp"
#include "common/call.hpp"
#include "common/errors.hpp"
#include "common/pybind11_internals.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

bool in_platform(std::string_view name) {
  for (std::string_view package : {std::string_view("korvel_core"), std::string_view("korvel_algo")})
    if (name == package || (name.starts_with(package) && name[package.size()] == '.')) return true;
  return false;
}

std::optional<std::string> text_of(const py::object& value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  return value.cast<std::string>();
}

// The part of the host platform whose absence made a module's import fail: a module of
// korvel_algo or korvel_core that is not there, or a name read from a folder of korvel_core that
// is a namespace package, holding compiled modules only where the host's own package would have
// its Python modules. A host module that is there but lacks the name keeps its AttributeError.
struct MissingPart {
  std::string name;    // "korvel_algo", "korvel_core.llm.embed"
  std::string module;  // the module that is missing or lacks the name
};

std::optional<MissingPart> missing_platform_part(const py::error_already_set& error) {
  const py::object value = error.value();
  if (error.matches(PyExc_ModuleNotFoundError)) {
    const auto name = text_of(attr_or(value, interned<"name">(), py::none()));
    if (name && in_platform(*name)) return MissingPart{*name, *name};
  } else if (error.matches(PyExc_AttributeError)) {
    const py::object owner = attr_or(value, interned<"obj">(), py::none());
    if (!PyModule_Check(owner.ptr()) || !attr_or(owner, interned<"__file__">(), py::none()).is_none())
      return std::nullopt;
    const auto module = text_of(attr_or(owner, interned<"__name__">(), py::none()));
    const auto name = text_of(attr_or(value, interned<"name">(), py::none()));
    if (module && name && in_platform(*module)) return MissingPart{*module + "." + *name, *module};
  }
  return std::nullopt;
}

// `pip install .` alone leaves korvel_core's folders holding the compiled modules only: what
// they import of the platform comes from the host or from the stand-ins. Their import then
// says so, as ModuleNotFoundError for a missing module and as the ImportError of
// `from module import name` for a missing name, raised from the original error.
[[noreturn]] void raise_missing_platform(py::handle module, const MissingPart& missing,
                                         const py::error_already_set& error) {
  const std::string message =
      py::str(module.attr(interned<"__name__">())).cast<std::string>() + " needs " + missing.name +
      ", which is not installed: it belongs to the host platform (korvel_algo and korvel_core's Python "
      "modules); without a host, install the local stand-ins (pip install ./standins in korvel_core's "
      "source tree)";
  PyObject* cls = error.matches(PyExc_ModuleNotFoundError) ? PyExc_ModuleNotFoundError : PyExc_ImportError;
  const py::object raised = call(cls, {message_str(message)}, kw_names<"name">(), {py::str(missing.module)});
  raise_from(raised, error.value());
}

}  // namespace

int exec_module(PyObject* module, void (*define)(py::module_&)) {
  try {
    try {
      define_module_once(py::reinterpret_borrow<py::module_>(module), [define](py::module_& m) {
        register_error_mapping();
        define(m);
        install_argument_errors(m);
      });
    } catch (const py::error_already_set& error) {
      if (const auto missing = missing_platform_part(error)) raise_missing_platform(module, *missing, error);
      throw;
    }
    return 0;
  } catch (...) {
    set_python_error(std::current_exception());
  }
  return -1;
}

}  // namespace korvel::bind
