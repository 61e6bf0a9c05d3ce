/*
 * Moves dense numbers between the host and C++: as_float32 reads any array-like as C-contiguous
 * float32 through numpy.asarray, to_numpy_float32 hands a C++ vector to numpy without copying its
 * floats, and int64_ids turns ids into int64 either in bulk for integer arrays or one by one
 * through to_int64. Each returned pointer or array stays valid only while the object holding its
 * buffer lives.
 */
#include "common/arrays.hpp"

#include <climits>
#include <cstring>
#include <utility>

#include "common/call.hpp"

namespace py = pybind11;

namespace korvel::bind {

// A one-dimensional shape gets a trailing comma as a Python tuple does: {3} gives "(3,)", {3, 4}
// gives "(3, 4)", and a scalar's empty shape gives "()".
std::string Float32Array::shape_text() const {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

Float32Array as_float32(py::handle value) {
  py::module_ np = py::module_::import("numpy");
  // asarray rather than ascontiguousarray: the latter turns a scalar into a vector of one.
  py::array arr = call(np.attr("asarray"), {value}, kw_names<"dtype", "order">(), {np.attr("float32"), py::str("C")});
  Float32Array out;
  // The pointer is into arr's buffer; moving arr into owner below keeps that same buffer alive.
  out.data = static_cast<const float*>(arr.data());
  for (py::ssize_t i = 0; i < arr.ndim(); ++i) out.shape.push_back(static_cast<std::size_t>(arr.shape(i)));
  out.owner = std::move(arr);
  return out;
}

py::array to_numpy_float32(std::vector<float>&& values, std::size_t rows, std::size_t cols) {
  // The vector moves to the heap so its buffer stays put; the capsule, as the array's base,
  // deletes it when numpy frees the array.
  auto* held = new std::vector<float>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  return py::array_t<float>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)},
                            held->data(), owner);
}

py::array to_numpy_float32(std::vector<float>&& values) {
  auto* held = new std::vector<float>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  return py::array_t<float>({static_cast<py::ssize_t>(held->size())}, held->data(), owner);
}

namespace {

bool is_integer_array(py::handle value) {
  if (!py::isinstance<py::array>(value)) return false;
  auto arr = py::reinterpret_borrow<py::array>(value);
  const char kind = arr.dtype().kind();
  // Only 1-D signed or unsigned integer arrays take the bulk path; others are iterated element by
  // element.
  return arr.ndim() == 1 && (kind == 'i' || kind == 'u');
}

}  // namespace

std::vector<std::int64_t> int64_ids(py::handle iterable, const char* what) {
  std::vector<std::int64_t> ids;
  if (is_integer_array(iterable)) {
    auto arr = py::reinterpret_borrow<py::array>(iterable);
    // Only 8-byte unsigned items can exceed INT64_MAX, so narrower unsigned arrays skip this scan.
    if (arr.dtype().kind() == 'u' && arr.itemsize() == 8) {
      // uint64 above the signed range must not wrap into negative ids.
      auto u = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
      for (py::ssize_t i = 0; i < u.size(); ++i) {
        if (u.data()[i] > static_cast<std::uint64_t>(INT64_MAX)) {
          PyErr_Format(PyExc_OverflowError, "%s %llu does not fit in a 64-bit signed integer",
                       what, static_cast<unsigned long long>(u.data()[i]));
          throw py::error_already_set();
        }
      }
    }
    py::module_ np = py::module_::import("numpy");
    py::array ids64 = call(np.attr("ascontiguousarray"), {arr}, kw_names<"dtype">(), {np.attr("int64")});
    ids.resize(static_cast<std::size_t>(ids64.size()));
    if (!ids.empty()) std::memcpy(ids.data(), ids64.data(), ids.size() * sizeof(std::int64_t));
    return ids;
  }
  if (PyList_Check(iterable.ptr()) || PyTuple_Check(iterable.ptr())) {
    // Reserve only where the length is known without reading; other iterables grow as they are
    // read.
    ids.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(iterable.ptr())));
  }
  for (py::handle item : iterable) ids.push_back(to_int64(item, what));
  return ids;
}

py::object read_once(py::handle iterable) {
  if (PyList_Check(iterable.ptr()) || PyTuple_Check(iterable.ptr()) ||
      py::isinstance<py::array>(iterable)) {
    return py::reinterpret_borrow<py::object>(iterable);
  }
  PyObject* list = PySequence_List(iterable.ptr());
  if (!list) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(list);
}

}  // namespace korvel::bind
