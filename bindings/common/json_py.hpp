#pragma once
// JSON between Python objects and text, with the semantics of Python's json module:
// json_loads reads as json.loads does (errors as json.JSONDecodeError with Python's message
// and position), json_dumps writes as json.dumps(value, ensure_ascii=False) does.
//
//   py::object preview = korvel::bind::json_loads(core_row.preview_json);
//   std::string text = korvel::bind::json_dumps(py::list(record.attr("preview")));
//   korvel::bind::JsonText raw(arg);   // a json.loads argument, its UTF-8 not copied

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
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
  std::string_view utf8() const { return utf8_->view(); }
  // The str that error positions count in.
  pybind11::handle str() const { return str_; }

 private:
  pybind11::object str_;
  std::optional<StrUtf8> utf8_;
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

}  // namespace korvel::bind
