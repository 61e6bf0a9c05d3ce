// Sample C++ coroutines through which the Python tests drive the coroutine bridge and the task
// set.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/coro.hpp"
#include "common/task_set.hpp"

namespace py = pybind11;
using korvel::bind::Coro;

namespace {

// Appends "unwound" to its list when the frame that holds it is destroyed.
struct UnwindMark {
  py::list log;
  ~UnwindMark() { log.append("unwound"); }
};

Coro await_value(py::object awaitable) { co_return co_await awaitable; }

Coro await_sum(py::object first, py::object second) {
  py::object a = co_await first;
  py::object b = co_await second;
  co_return a + b;
}

Coro raise_python(py::object exc_type, std::string message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw py::error_already_set();
  co_return py::none();
}

Coro raise_cpp(std::string message) {
  throw std::invalid_argument(message);
  co_return py::none();
}

// Returns the class name of what the awaitable raised, or "no error" with its result.
Coro catch_error(py::object awaitable) {
  try {
    py::object value = co_await awaitable;
    co_return py::make_tuple("no error", value);
  } catch (py::error_already_set& e) {
    co_return py::make_tuple(e.type().attr("__name__"), py::str(e.value()));
  }
}

// Records in `log` how the await ended, then lets any error through.
Coro watch(py::object awaitable, py::list log) {
  UnwindMark mark{log};
  try {
    py::object value = co_await awaitable;
    log.append("returned");
    co_return value;
  } catch (py::error_already_set& e) {
    log.append(e.type().attr("__name__"));
    throw;
  }
}

// Awaits again after being told to close: a fault that close() must report.
Coro ignore_exit(py::object first, py::object second) {
  try {
    co_await first;
  } catch (py::error_already_set&) {
  }
  co_return co_await second;
}

Coro nested(int depth, py::object awaitable) {
  if (depth == 0) co_return co_await awaitable;
  co_return co_await nested(depth - 1, awaitable);
}

// Starts makers[0](), makers[1](), ... under their index, cancels the indexes of `cancelled`,
// and takes the others as they finish: [(index, result), ...]. The first error taken ends it;
// dropping the set cancels what still runs.
Coro take_all(py::list makers, py::list cancelled) {
  korvel::bind::TaskSet tasks;
  std::size_t left = makers.size();
  for (std::size_t i = 0; i < makers.size(); ++i) tasks.start(i, makers[i]());
  for (py::handle key : cancelled) {
    tasks.cancel(key.cast<std::size_t>());
    --left;
  }
  py::list taken;
  for (; left > 0; --left) {
    if (py::object wait = tasks.wait()) co_await std::move(wait);
    auto [key, task] = tasks.take();
    taken.append(py::make_tuple(key, task.attr("result")()));
  }
  co_return taken;
}

}  // namespace

PYBIND11_MODULE(_coro_probe, m) {
  m.def("await_value", [](py::object a) { return await_value(std::move(a)).named("await_value"); });
  m.def("await_sum", [](py::object a, py::object b) { return await_sum(std::move(a), std::move(b)).named("await_sum"); });
  m.def("raise_python", [](py::object t, std::string msg) { return raise_python(std::move(t), std::move(msg)); });
  m.def("raise_cpp", [](std::string msg) { return raise_cpp(std::move(msg)); });
  m.def("catch_error", [](py::object a) { return catch_error(std::move(a)); });
  m.def("watch", [](py::object a, py::list log) { return watch(std::move(a), std::move(log)); });
  m.def("ignore_exit", [](py::object a, py::object b) { return ignore_exit(std::move(a), std::move(b)); });
  m.def("nested", [](int depth, py::object a) { return nested(depth, std::move(a)); });
  m.def("run_sync", &korvel::bind::run_sync);
  m.def("take_all", [](py::list makers, py::list cancelled) {
    return take_all(std::move(makers), std::move(cancelled)).named("take_all");
  });
}
