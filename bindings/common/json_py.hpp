#pragma once
// JSON between the host's objects and text, with the host's json module semantics:
// json_loads reads as json.loads does (errors as json.JSONDecodeError with the host's message
// and position), json_dumps writes as json.dumps(value, ensure_ascii=False) does.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/document.hpp"
#include "json/reader.hpp"

namespace korvel::bind {

// json.loads(text) for UTF-8 text (lone surrogates in their "surrogatepass" form accepted).
pybind11::object json_loads(std::string_view text);

// json.dumps(value, ensure_ascii=False), as UTF-8 (a lone surrogate in its "surrogatepass"
// form). TypeError "Object of type X is not JSON serializable" for other kinds, ValueError
// "Circular reference detected" for a container that holds itself.
std::string json_dumps(pybind11::handle value);

// The text of a json.loads argument: a str as it is (its cached UTF-8 form, not copied), a
// bytes or bytearray decoded as json.loads decodes it; any other value raises json.loads'
// TypeError, and a str that begins with a byte order mark its JSONDecodeError.
class JsonText {
 public:
  explicit JsonText(pybind11::handle raw);
  std::string_view utf8() const { return utf8_; }
  // The str that error positions count in.
  pybind11::handle str() const { return str_; }

 private:
  pybind11::object str_;
  pybind11::object encoded_;  // owns utf8_ when the str holds lone surrogates
  std::string_view utf8_;
};

// The UTF-8 of a str, read where the host keeps it (its cached UTF-8 form) rather than
// copied; a str holding lone surrogates is encoded with "surrogatepass" into an owned buffer.
class StrUtf8 {
 public:
  explicit StrUtf8(pybind11::handle str);
  std::string_view view() const { return view_; }

 private:
  pybind11::object encoded_;
  std::string_view view_;
};

// Parse options carrying the host's current limit on integer digits.
json::ParseOptions host_parse_options();

// Python objects of a document's value (dict, list, str, int, float, bool, None); an Opaque
// value is the object at its handle in `opaque`.
pybind11::object to_python(json::Value value, const std::vector<pybind11::object>* opaque = nullptr);

// A document of a host value already read from JSON (or shaped like one): dicts (keys that
// are no str become Opaque), lists, str, int, float, bool, None; any other object becomes an
// Opaque value holding its truthiness and its index in `opaque`.
json::Document document_of(pybind11::handle value, std::vector<pybind11::object>& opaque);

// Raises the host's error for a reader error about `text` (whose positions count in `str`).
[[noreturn]] void raise_json_error(const json::Error& error, std::string_view text,
                                   pybind11::handle str);

// UTF-8 of a str; lone surrogates come out in their "surrogatepass" form.
std::string utf8_of(pybind11::handle str);

// A str from UTF-8 that may hold lone surrogates in their "surrogatepass" form.
pybind11::object str_from_utf8(std::string_view utf8);

}  // namespace korvel::bind
