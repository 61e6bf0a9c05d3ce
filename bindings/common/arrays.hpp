#pragma once
// Dense arrays across the boundary: vectors and matrices in as float32, out as numpy float32,
// and 64-bit id lists from any iterable.
//
//   korvel::bind::Float32Array m = korvel::bind::as_float32(vecs);   // keep `m` while using m.data
//   std::vector<std::int64_t> ids = korvel::bind::int64_ids(id_iterable, "id");
//   { korvel::bind::WithoutGil nogil; core.add(ids, m.data, m.shape[0], m.shape[1]); }
//   return korvel::bind::to_numpy_float32(std::move(centroid));      // takes the vector over

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/number.hpp"

namespace korvel::bind {

// A C-contiguous float32 array read from a host value. `owner` keeps `data` alive; hold it for
// as long as the pointer is used (the GIL may be released meanwhile).
struct Float32Array {
  pybind11::array owner;
  const float* data = nullptr;
  std::vector<std::size_t> shape;

  std::size_t ndim() const { return shape.size(); }
  // Number of elements (1 for a scalar).
  std::size_t size() const {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    return n;
  }
  // "(3, 4)", as the host prints a shape, for error messages.
  std::string shape_text() const;
};

// Converts a numpy array, any buffer-protocol object or nested sequences of numbers of any real
// numeric type to C-contiguous float32, copying only when the type or the layout differs.
// Errors of the conversion (ragged rows, non-numbers) are the host's own.
Float32Array as_float32(pybind11::handle value);

// A numpy float32 array of shape (rows, cols) or (size) that takes over `values`.
pybind11::array to_numpy_float32(std::vector<float>&& values, std::size_t rows, std::size_t cols);
pybind11::array to_numpy_float32(std::vector<float>&& values);

// Reads `iterable` once and converts every element with to_int64, in order. One-dimensional
// integer numpy arrays are copied without visiting their elements one by one.
std::vector<std::int64_t> int64_ids(pybind11::handle iterable, const char* what);

// `iterable` itself when it is a list, a tuple or a numpy array; otherwise its elements read
// once into a new list. Lets a caller look at the length before converting the elements.
pybind11::object read_once(pybind11::handle iterable);

}  // namespace korvel::bind
