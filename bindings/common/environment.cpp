#include "common/environment.hpp"

#include "common/module_attr.hpp"
#include "common/text.hpp"

namespace py = pybind11;

namespace korvel::bind {

py::object environ_get(const char* name) { return module_attr("os", "environ").attr(interned<"get">())(name); }

std::optional<std::string> environment(const char* name) {
  py::object value = environ_get(name);
  if (value.is_none()) return std::nullopt;
  return std::string(StrUtf8(value).view());
}

}  // namespace korvel::bind
