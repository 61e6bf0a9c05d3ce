#include "common/call.hpp"

#include <iterator>
#include <vector>

namespace py = pybind11;

namespace korvel::bind {

namespace {

py::object vectorcall(py::handle callable, std::initializer_list<py::handle> positional, PyObject* kwnames,
                      std::initializer_list<py::handle> keywords) {
  // The first slot stays free, so that a bound method can put its `self` there instead of
  // copying the arguments (PY_VECTORCALL_ARGUMENTS_OFFSET).
  // Calls are on hot paths (every chat call): short argument lists stay on the stack.
  const std::size_t n = 1 + positional.size() + keywords.size();
  PyObject* small[16];
  std::vector<PyObject*> large;
  PyObject** argv = small;
  if (n > std::size(small)) {
    large.resize(n);
    argv = large.data();
  }
  std::size_t i = 1;
  for (py::handle h : positional) argv[i++] = h.ptr();
  for (py::handle h : keywords) argv[i++] = h.ptr();
  PyObject* out = PyObject_Vectorcall(callable.ptr(), argv + 1,
                                      positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace

py::object call(py::handle callable, std::initializer_list<py::handle> positional) {
  return vectorcall(callable, positional, nullptr, {});
}

py::object call(py::handle callable, std::initializer_list<py::handle> positional, KwNames names,
                std::initializer_list<py::handle> keywords) {
  assert(names.size == keywords.size());
  return vectorcall(callable, positional, names.tuple, keywords);
}

bool truthy(py::handle value) {
  if (value.ptr() == Py_None || value.ptr() == Py_False) return false;
  if (value.ptr() == Py_True) return true;
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

py::list new_list(py::handle iterable) {
  PyObject* copy = PySequence_List(iterable.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

}  // namespace korvel::bind
