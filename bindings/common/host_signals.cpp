#include "common/host_signals.hpp"

#include <pybind11/pybind11.h>

#include "common/call.hpp"
#include "common/module_attr.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

// Takes the GIL while the connection's lock is held: safe because no binding waits for that lock
// with the GIL held (every statement runs with the GIL released).
class HostSignals final : public store::InterruptCheck {
 public:
  std::exception_ptr pending() override {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return nullptr;
    return std::make_exception_ptr(py::error_already_set());
  }
};

}  // namespace

std::unique_ptr<store::InterruptCheck> host_signals() {
  const py::object main = call(module_named("threading").attr(interned<"main_thread">()), {});
  const unsigned long main_ident = PyLong_AsUnsignedLong(main.attr(interned<"ident">()).ptr());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  if (main_ident != PyThread_get_thread_ident()) return nullptr;
  return std::make_unique<HostSignals>();
}

}  // namespace korvel::bind
