#include "common/text.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/call.hpp"
#include "common/errors.hpp"
#include "json/document.hpp"
#include "json/string_units.hpp"
#include "text/code_units.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

// Writes the UTF-8 of `length` units into a buffer of room for the longest encoding (a unit
// below 0x100 takes at most 2 bytes, below 0x10000 at most 3); returns its used size.
template <class Unit> std::size_t encode_units(const void* data, Py_ssize_t length, std::unique_ptr<char[]>& out) {
  const auto* units = static_cast<const Unit*>(data);
  const auto n = static_cast<std::size_t>(length);
  constexpr std::size_t kMaxBytes = sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4;
  // Not value-initialised: pages never written stay untouched.
  out.reset(new char[n * kMaxBytes + 1]);
  return static_cast<std::size_t>(text::write_utf8(units, n, out.get()) - out.get());
}

// The pieces' UTF-8 joined, escapes resolved, decoded as before: the path for text that did not
// measure as valid, so that it fails with the host's own UnicodeDecodeError.
py::str decode_joined(std::span<const TextPiece> pieces) {
  std::string joined;
  for (const TextPiece& p : pieces) {
    if (p.json_escapes) json::unescape_into(p.raw, joined);
    else joined += p.raw;
  }
  PyObject* text = PyUnicode_DecodeUTF8(joined.data(), static_cast<Py_ssize_t>(joined.size()), "surrogatepass");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Returns the number of units written.
template <class Unit> std::size_t decode_pieces(std::span<const TextPiece> pieces, Unit* out) {
  Unit* const start = out;
  for (const TextPiece& p : pieces) {
    if constexpr (sizeof(Unit) == 1) {
      if (p.max_char == 0x7F && !p.json_escapes) {
        // Known ASCII without escapes is its own code units.
        if (!p.raw.empty()) std::memcpy(out, p.raw.data(), p.raw.size());
        out += p.raw.size();
        continue;
      }
      if (p.max_char != json::kUnmeasured) {
        // The room left holds at least this piece's raw length.
        out = json::decode_units_in_room(p.raw, p.json_escapes, out);
        continue;
      }
    }
    out = json::decode_units(p.raw, p.json_escapes, out);
  }
  return static_cast<std::size_t>(out - start);
}

py::str one_char(std::uint8_t c) {
  PyObject* one = PyUnicode_FromOrdinal(c);
  if (one == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(one);
}

}  // namespace

std::string_view utf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

StrUtf8::StrUtf8(py::handle str) {
  PyObject* p = str.ptr();
  if (PyUnicode_Check(p) && !PyUnicode_IS_ASCII(p)) {
    const void* data = PyUnicode_DATA(p);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(p);
    std::size_t size = 0;
    switch (PyUnicode_KIND(p)) {
      case PyUnicode_1BYTE_KIND: size = encode_units<std::uint8_t>(data, length, encoded_); break;
      case PyUnicode_2BYTE_KIND: size = encode_units<std::uint16_t>(data, length, encoded_); break;
      default: size = encode_units<std::uint32_t>(data, length, encoded_); break;
    }
    view_ = {encoded_.get(), size};
    return;
  }
  // An ASCII str is its own UTF-8; anything else raises the host's TypeError here.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(p, &size);
  if (data == nullptr) throw py::error_already_set();
  view_ = {data, static_cast<std::size_t>(size)};
}

std::string_view HeldTexts::add(py::handle str) {
  return views_.emplace_back(strs_.emplace_back(py::reinterpret_borrow<py::object>(str))).view();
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

void raise_placing_encode_error(const py::error_already_set& error, const std::function<std::string()>& place) {
  if (!error.matches(PyExc_UnicodeEncodeError)) throw error;
  const py::object e = error.value();
  const py::object encoding = e.attr(interned<"encoding">()), text = e.attr(interned<"object">()),
                   start = e.attr(interned<"start">()), end = e.attr(interned<"end">());
  const std::string reason = py::str(e.attr(interned<"reason">())).cast<std::string>() + " (" + place() + ")";
  raise_instance(call(PyExc_UnicodeEncodeError, {encoding, text, start, end, message_str(reason)}));
}

py::str to_str(std::string_view utf8) {
  // The host's own decoder reads plain UTF-8 in one pass (measuring first would read text of
  // other scripts twice); "surrogatepass" takes the lone surrogates.
  PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::str to_str(std::span<const TextPiece> pieces) {
  // Room for every character: a measured piece's length, or a known one's raw length (no
  // escape gives more characters than it has bytes).
  std::size_t room = 0;
  char32_t max_char = 0;
  for (const TextPiece& p : pieces) {
    if (p.max_char != json::kUnmeasured) {
      room += p.raw.size();
      max_char = std::max<char32_t>(max_char, p.raw.empty() ? 0 : p.max_char);
      continue;
    }
    const json::StringUnits units = json::measure_units(p.raw, p.json_escapes);
    if (!units.valid) return decode_joined(pieces);
    room += units.length;
    max_char = std::max(max_char, units.max_char);
  }
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(room), static_cast<Py_UCS4>(max_char));
  if (text == nullptr) throw py::error_already_set();
  std::size_t length = 0;
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: length = decode_pieces(pieces, PyUnicode_1BYTE_DATA(text)); break;
    case PyUnicode_2BYTE_KIND: length = decode_pieces(pieces, PyUnicode_2BYTE_DATA(text)); break;
    default: length = decode_pieces(pieces, PyUnicode_4BYTE_DATA(text)); break;
  }
  if (length == 1 && max_char < 0x100) {
    // The host keeps one shared str of each such character, as its own decoders return it.
    const std::uint8_t c = PyUnicode_1BYTE_DATA(text)[0];
    Py_DECREF(text);
    return one_char(c);
  }
  if (length == room) return py::reinterpret_steal<py::str>(text);
  // The str is new and unshared, so the host shrinks it in place.
  if (PyUnicode_Resize(&text, static_cast<Py_ssize_t>(length)) < 0) {
    Py_XDECREF(text);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace korvel::bind
