#pragma once
// A host object's bytes through the buffer protocol, as one simple contiguous block.
//
//   korvel::bind::SimpleBuffer buffer;
//   if (!buffer.request(obj)) throw py::error_already_set();   // the exporter's BufferError
//   store::Blob{std::string(buffer.bytes())};
//
// Requested as PyBUF_SIMPLE, the form Python's sqlite3 and binascii take: an exporter whose
// bytes are not one block in order (a memoryview with a step, a reversed or broadcast numpy
// view) refuses it instead of handing a pointer whose neighbouring bytes are not the value's.
// The exporter keeps the bytes in place (a bytearray cannot be resized) until the buffer is
// released, when the SimpleBuffer goes.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>

namespace korvel::bind {

class SimpleBuffer {
 public:
  SimpleBuffer() = default;
  SimpleBuffer(const SimpleBuffer&) = delete;
  SimpleBuffer& operator=(const SimpleBuffer&) = delete;
  ~SimpleBuffer() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }

  // Asks `obj` for its bytes; false, with the exporter's error set, when it cannot hand them in
  // this form. Call once.
  bool request(pybind11::handle obj) { return PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) == 0; }

  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

}  // namespace korvel::bind
