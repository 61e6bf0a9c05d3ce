/*
 * Registers a pybind11 translator that turns std::filesystem::filesystem_error into the host's
 * OSError, guarded by a static flag so that repeated calls add nothing.
 */
#include "common/os_errors.hpp"

#include <pybind11/pybind11.h>

#include <filesystem>

namespace py = pybind11;

namespace korvel::bind {

void register_os_errors() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::filesystem::filesystem_error& e) {
      // OSError(errno, strerror, filename) picks the matching subclass from errno.
      py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
          e.code().value(), e.code().message(), e.path1().string());
      // Raised with the instance's own class, which OSError chose from errno: ENOENT gives
      // FileNotFoundError.
      PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
    }
  });
}

}  // namespace korvel::bind
