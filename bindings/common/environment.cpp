/*
 * Reads settings from one of two places: os.environ through a Python call, so that a host's writes
 * and a replaced mapping are seen, or the C process environment, read without calling into Python.
 */
#include "common/environment.hpp"

#include <cstdlib>

#include "common/call.hpp"
#include "common/module_attr.hpp"
#include "common/text.hpp"
#include "text/fs_names.hpp"

namespace py = pybind11;

namespace korvel::bind {

py::object environ_get(const char* name) {
  return call(module_attr("os", "environ").attr(interned<"get">()), {py::str(name)});
}

std::optional<std::string> environment(const char* name) {
  py::object value = environ_get(name);
  if (value.is_none()) return std::nullopt;
  return std::string(StrUtf8(value).view());
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null only for an unset name; the bytes it returns go through fs_decode, so the
  // same bytes give the same text that os.environ shows for them.
  if (value == nullptr) return std::nullopt;
  return text::fs_decode(value);
}

}  // namespace korvel::bind
