#include "common/text.hpp"

namespace py = pybind11;

namespace korvel::bind {

std::string_view utf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

StrUtf8::StrUtf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) {
    // Only a str with lone surrogates has no cached form; anything else is the caller's error.
    if (!PyUnicode_Check(str.ptr()) || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
      throw py::error_already_set();
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
    if (bytes == nullptr) throw py::error_already_set();
    encoded_ = py::reinterpret_steal<py::object>(bytes);
    data = PyBytes_AS_STRING(bytes);
    size = PyBytes_GET_SIZE(bytes);
  }
  view_ = {data, static_cast<std::size_t>(size)};
}

void require_strict_utf8(std::string_view text) {
  // In UTF-8 only the surrogates U+D800..U+DFFF begin with 0xED followed by 0xA0..0xBF.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
      utf8(to_str(text));  // raises the host's own error, with the character and its position
      return;
    }
  }
}

py::str to_str(std::string_view utf8) {
  PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace korvel::bind
