#include "common/host_signals.hpp"

#include <pybind11/pybind11.h>

#include <csignal>
#include <exception>

#include "common/call.hpp"
#include "common/gil.hpp"
#include "common/module_attr.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

// Ctrl-C as the main thread's InterruptCheck. Inside the statement, and while it waits for the
// connection, it only takes SIGINT's flag off (PyOS_InterruptOccurred runs no handler and no
// garbage collection, unlike PyErr_CheckSignals). Once the statement has unwound, or given up its
// wait, it calls SIGINT's handler itself, as Python would have called it for that flag, then lets
// Python run any other signal's handler that is pending. Signals other than SIGINT do not stop a
// statement: their handlers run when it ends.
//
// Taking the GIL inside the statement, with the connection's lock held, cannot deadlock: no
// thread waits for that lock with the GIL held (every statement runs with the GIL released, and
// a cursor freed with the GIL held gives its statement back without waiting).
class HostSignals final : public store::InterruptCheck {
 public:
  bool requested() noexcept override {
    WithGil gil;
    return PyOS_InterruptOccurred() != 0;
  }

  std::exception_ptr respond() override {
    WithGil gil;
    try {
      const py::object handler = call(module_attr("signal", "getsignal"), {py::int_(SIGINT)});
      if (PyCallable_Check(handler.ptr())) {
        const py::handle frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
        call(handler, {py::int_(SIGINT), frame ? frame : py::none()});
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    } catch (const py::error_already_set&) {
      return std::current_exception();
    }
    return nullptr;
  }
};

}  // namespace

bool on_main_thread() {
  const py::object main = call(module_named("threading").attr(interned<"main_thread">()), {});
  const unsigned long main_ident = PyLong_AsUnsignedLong(main.attr(interned<"ident">()).ptr());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return main_ident == PyThread_get_thread_ident();
}

std::unique_ptr<store::InterruptCheck> host_signals() {
  if (!on_main_thread()) return nullptr;
  return std::make_unique<HostSignals>();
}

}  // namespace korvel::bind
