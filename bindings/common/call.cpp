/*
 * Implements the helpers declared in call.hpp. Each call() overload goes through one vectorcall
 * routine, which copies the argument handles into a pointer array and passes either a tuple of
 * keyword names or a dict of keywords. The other helpers mirror one Python operation each: a truth
 * test, dict.get, tuple unpacking, list copying and iteration. unpack falls back on next_item for
 * values that are not a tuple or list, and unpack_pair is unpack with two names.
 */
#include "common/call.hpp"

#include <iterator>
#include <string>
#include <vector>

namespace py = pybind11;

namespace korvel::bind {

namespace {

// `keywords` are names (a tuple) with their values after the positional ones, or, when
// `keyword_dict` is set, a dict of them.
py::object vectorcall(py::handle callable, std::initializer_list<py::handle> positional, PyObject* kwnames,
                      std::initializer_list<py::handle> keywords, PyObject* keyword_dict = nullptr) {
  // The first slot stays free, so that a bound method can put its `self` there instead of
  // copying the arguments (PY_VECTORCALL_ARGUMENTS_OFFSET).
  // Calls are on hot paths (every chat call): short argument lists stay on the stack.
  const std::size_t n = 1 + positional.size() + keywords.size();
  // Sixteen slots hold the spare slot plus 15 arguments. For example, 10 positional and 6 keyword
  // values give n = 17, so the heap vector is used instead.
  PyObject* small[16];
  std::vector<PyObject*> large;
  PyObject** argv = small;
  if (n > std::size(small)) {
    large.resize(n);
    argv = large.data();
  }
  // Filling starts at index 1 so that slot 0 stays free for the offset flag set below.
  std::size_t i = 1;
  for (py::handle h : positional) argv[i++] = h.ptr();
  for (py::handle h : keywords) argv[i++] = h.ptr();
  // nargsf counts only the positional values. The keyword values follow them in argv and are
  // paired by position with the names in kwnames.
  const std::size_t nargsf = positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET;
  // steal turns a NULL result into the Python error that the call set.
  return steal(keyword_dict != nullptr ? PyObject_VectorcallDict(callable.ptr(), argv + 1, nargsf, keyword_dict)
                                       : PyObject_Vectorcall(callable.ptr(), argv + 1, nargsf, kwnames));
}

}  // namespace

py::object call(py::handle callable, std::initializer_list<py::handle> positional) {
  return vectorcall(callable, positional, nullptr, {});
}

py::object call(py::handle callable, std::initializer_list<py::handle> positional, KwNames names,
                std::initializer_list<py::handle> keywords) {
  // The names and values are paired by position, so their counts must match. The check exists only
  // in builds without NDEBUG.
  assert(names.size == keywords.size());
  return vectorcall(callable, positional, names.tuple, keywords);
}

py::object call(py::handle callable, std::initializer_list<py::handle> positional, const py::dict& keywords) {
  return vectorcall(callable, positional, nullptr, {}, keywords.ptr());
}

bool truthy(py::handle value) {
  // The singletons are answered directly, without calling PyObject_IsTrue.
  if (value.ptr() == Py_None || value.ptr() == Py_False) return false;
  if (value.ptr() == Py_True) return true;
  // PyObject_IsTrue returns -1 when __bool__ or __len__ raised.
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

py::object mapping_get(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = nullptr;
    // This returns -1 on error, and otherwise gives a new reference or leaves value null for a
    // missing key.
    if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) throw py::error_already_set();
    return value != nullptr ? py::reinterpret_steal<py::object>(value) : py::none();
  }
  // A dict subclass or any other mapping is read through its own get, so an overridden get is
  // honoured.
  return call(mapping.attr(interned<"get">()), {key});
}

std::vector<py::object> unpack(py::handle value, std::size_t names) {
  const auto wrong_length = [names](std::size_t got, bool more) {
    raise_error(PyExc_ValueError, more ? "too many values to unpack (expected " + std::to_string(names) + ")"
                                       : "not enough values to unpack (expected " + std::to_string(names) +
                                             ", got " + std::to_string(got) + ")");
  };
  std::vector<py::object> out;
  out.reserve(names);
  if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value.ptr()));
    // With names = 2, a 3-tuple gives "too many values to unpack (expected 2)", and a 1-tuple
    // gives "not enough values to unpack (expected 2, got 1)".
    if (n != names) wrong_length(n, n > names);
    PyObject** items = PySequence_Fast_ITEMS(value.ptr());
    for (std::size_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(items[i]));
    return out;
  }
  PyObject* it = PyObject_GetIter(value.ptr());
  if (it == nullptr) {
    // Only a TypeError is replaced by the unpacking message; any other error from iter()
    // propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_error(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
  }
  const py::object iterator = py::reinterpret_steal<py::object>(it);
  py::object item;
  while (next_item(iterator, item)) {
    // The check stops at the first surplus item, so an endless iterator is read only names + 1
    // times.
    if (out.size() == names) wrong_length(names + 1, true);
    out.push_back(std::move(item));
  }
  if (out.size() < names) wrong_length(out.size(), false);
  return out;
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
  std::vector<py::object> two = unpack(value, 2);
  return {std::move(two[0]), std::move(two[1])};
}

py::list new_list(py::handle iterable) {
  // PySequence_List builds a new list even from a list.
  PyObject* copy = PySequence_List(iterable.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

std::vector<py::object> elements(py::handle iterable) {
  std::vector<py::object> out;
  for (py::handle item : iterable) out.push_back(py::reinterpret_borrow<py::object>(item));
  return out;
}

bool next_item(py::handle iterator, py::object& item) {
  // A NULL result means either exhaustion or an error; PyErr_Occurred tells the two apart.
  PyObject* next = PyIter_Next(iterator.ptr());
  if (next == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  item = py::reinterpret_steal<py::object>(next);
  return true;
}

py::list to_list(const std::vector<py::object>& items) {
  // The list is created at its final length, and each slot is then set by index.
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = items[i];
  return out;
}

}  // namespace korvel::bind
